// DDS images made here byte by byte: the header checks with their refusals, whole images and mip tails from
// memory and from files, and the RGBA8 files that texture dumps write. No device: the largest texture is
// WebGPU's guaranteed 8192.
#include "kiln/texture/dds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace dds = kiln::gfx::dds;
namespace gfx = kiln::gfx;
using F = wgpu::TextureFormat;

// Packs four characters with the first in the lowest byte, so "DDS " gives 0x20534444 and a
// little-endian host stores it in reading order. The casts through uint8_t keep a character above
// 127 from sign-extending into the higher bytes. The text must hold at least four characters.
uint32_t cc(const char* text) { return uint32_t(uint8_t(text[0])) | uint32_t(uint8_t(text[1])) << 8 |
                                        uint32_t(uint8_t(text[2])) << 16 | uint32_t(uint8_t(text[3])) << 24; }

// A file as the readers expect it; every field can be set wrong.
struct DdsFile {
    // The defaults describe a valid uncompressed 16x16 RGBA8 header, so a test changes just the
    // fields it is about. The data starts empty and has to come from fill.
    uint32_t magic = cc("DDS ");
    uint32_t headerSize = 124;
    uint32_t flags = 0x1007;
    uint32_t width = 16;
    uint32_t height = 16;
    // A count of 0 is read as a single level, and it needs neither the count flag nor the mip
    // caps.
    uint32_t mips = 0;
    uint32_t pfSize = 32;
    uint32_t pfFlags = 0x41;
    uint32_t fourCC = 0;
    uint32_t bits = 32;
    // Red, green, blue, alpha: red in the lowest byte means RGBA order in memory. Exchanging the
    // first and third masks makes the same file BGRA.
    uint32_t masks[4] = {0xFF, 0xFF00, 0xFF0000, 0xFF000000};
    uint32_t caps = 0x1000;
    uint32_t caps2 = 0;
    bool dx10 = false;
    // This and the two fields below reach the file only when dx10 is set; otherwise bytes() leaves
    // them out.
    uint32_t dxgi = 28;
    uint32_t dimension = 3;
    uint32_t arraySize = 1;
    // Bytes after the header; by default exactly what the levels need (see fill).
    std::vector<uint8_t> data;

    // Sets the count together with the header flag and caps bits that the reader demands for a
    // chain; the refusal cases take them away again afterwards. Call it before fill, which sizes
    // the data from the count.
    DdsFile& with_mips(uint32_t count) {
        mips = count;
        flags |= 0x20000;
        caps |= 0x8 | 0x400000;
        return *this;
    }
    // Replaces the pixel-format flags outright, so the file no longer claims RGB. The bit count
    // and masks keep their defaults in the header, and the compressed cases show that they do not
    // decide the format.
    DdsFile& four_cc(const char* code) {
        pfFlags = 0x4;
        fourCC = cc(code);
        return *this;
    }
    // The format number goes into the 20 bytes that follow the ordinary header, and the code
    // "DX10" announces them. Setting only one of the two would make a file whose data starts at
    // the wrong offset.
    DdsFile& dxgi_format(uint32_t format) {
        four_cc("DX10");
        dx10 = true;
        dxgi = format;
        return *this;
    }
    // Data for the levels of the given format, a recognisable byte pattern.
    DdsFile& fill(F format, int64_t extra = 0) {
        // Uses the sides and count as they stand now, so those must be set first. A count of 0
        // still needs the bytes of one level, hence the max.
        const uint64_t size = gfx::calc_texture_size(format, width, height, std::max(1u, mips));
        // Signed arithmetic lets a negative extra shorten the data, as a positive one adds
        // trailing bytes.
        data.resize(size_t(int64_t(size) + extra));
        // The bytes run 3, 10, 17 and so on. As 7 is odd, no value recurs within 256 bytes, so a
        // copy that starts a few bytes off fails its comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 3);
        return *this;
    }

    // Lays the file out as 4 bytes of magic and a 124-byte header, 128 in all, or 148 with the
    // DX10 part. The vector starts zeroed, so offsets that are not written, such as 20 or 136,
    // read as 0.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(dx10 ? 148 : 128);
        const auto put = [&](size_t offset, uint32_t v) { std::memcpy(out.data() + offset, &v, 4); };
        put(0, magic);
        put(4, headerSize);
        put(8, flags);
        // Height comes before width in the file. Square images would not reveal a swap, but the
        // 160x80 and 8192x4 cases do.
        put(12, height);
        put(16, width);
        put(28, mips);
        put(76, pfSize);
        put(80, pfFlags);
        put(84, fourCC);
        put(88, bits);
        for (int i = 0; i < 4; ++i) put(92 + 4 * i, masks[i]);
        put(108, caps);
        put(112, caps2);
        if (dx10) {
            put(128, dxgi);
            put(132, dimension);
            put(140, arraySize);
        }
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }
};

// Null means that the file was accepted. A refusal without a reason gets a text of its own, so it
// cannot pass for acceptance.
const char* refusal(const std::vector<uint8_t>& bytes) {
    const char* error = nullptr;
    if (dds::parse_dds_bytes(bytes, &error)) return nullptr;
    return error != nullptr ? error : "(no reason)";
}

// Each case breaks one thing in a file that is otherwise good and expects the exact reason, so a
// refusal for some other cause fails the test too.
TEST(Dds, HeaderRefusalsEachWithAReason) {
    struct Case {
        const char* what;
        DdsFile file;
        const char* reason;
    };
    DdsFile base;
    base.fill(F::RGBA8Unorm);
    // Works on a copy, so no case sees the change of another. The 1024 bytes of data are already
    // filled in and do not follow a later change of size or count.
    const auto changed = [&](auto change) {
        DdsFile f = base;
        change(f);
        return f;
    };
    // Several cases also leave the data too short: two levels of 16x16 need 1024 + 256 bytes and
    // the file has 1024. They still expect the header's reason, so the reader must check the
    // header before the length. For the chain that is too long, 16x16 halves through 8, 4 and 2 to
    // 1, which is five levels, so six are refused.
    const Case cases[] = {
        {"wrong magic", changed([](DdsFile& f) { f.magic = cc("DDS!"); }), "not a DDS file"},
        {"header size 123", changed([](DdsFile& f) { f.headerSize = 123; }), "header size is not 124"},
        {"pixel-format size 0", changed([](DdsFile& f) { f.pfSize = 0; }), "pixel-format size is not 32"},
        {"zero width", changed([](DdsFile& f) { f.width = 0; }), "width or height is 0"},
        {"zero height", changed([](DdsFile& f) { f.height = 0; }), "width or height is 0"},
        {"wider than the largest texture", changed([](DdsFile& f) { f.width = 8193; }),
         "larger than the device's largest texture"},
        {"a side that would overflow the size", changed([](DdsFile& f) { f.width = f.height = 0xFFFFFFFF; }),
         "larger than the device's largest texture"},
        {"cube map", changed([](DdsFile& f) { f.caps2 = 0x200 | 0xFC00; }), "cube map or volume texture"},
        {"volume", changed([](DdsFile& f) { f.caps2 = 0x200000; }), "cube map or volume texture"},
        {"unknown four-character code", changed([](DdsFile& f) { f.four_cc("DXT3"); }),
         "unsupported four-character code"},
        {"24-bit RGB", changed([](DdsFile& f) { f.bits = 24; }), "unsupported pixel format"},
        {"RGB masks of no format", changed([](DdsFile& f) { f.masks[3] = 0; }), "unsupported RGB masks"},
        {"neither code nor RGB", changed([](DdsFile& f) { f.pfFlags = 0x2; }), "unsupported pixel format"},
        {"DXGI 29", changed([](DdsFile& f) { f.dxgi_format(29); }), "unsupported DXGI format"},
        {"DXGI between two ASTC pairs", changed([](DdsFile& f) { f.dxgi_format(136); }), "unsupported DXGI format"},
        {"DX10 array", changed([](DdsFile& f) { f.dxgi_format(28).arraySize = 6; }), "DX10 array size is not 1"},
        {"DX10 volume", changed([](DdsFile& f) { f.dxgi_format(28).dimension = 4; }),
         "DX10 resource is not a 2D texture"},
        {"mips without the count flag", changed([](DdsFile& f) { f.with_mips(2).flags = 0x1007; }),
         "mip count without its header flag"},
        {"mips without the mip caps", changed([](DdsFile& f) { f.with_mips(2).caps = 0x1008; }),
         "mip count without its caps"},
        {"a chain on one texel", changed([](DdsFile& f) { f.width = f.height = 1; f.with_mips(2); }),
         "mip chain on a 1x1 image"},
        {"a chain longer than halving allows", changed([](DdsFile& f) { f.with_mips(6); }),
         "mip count longer than the chain"},
        {"one byte short", changed([](DdsFile& f) { f.data.pop_back(); }), "file shorter than its levels"},
        {"BC1 in part blocks", changed([](DdsFile& f) { f.width = 6; f.four_cc("DXT1").fill(F::BC1RGBAUnorm); }),
         "sides are not whole blocks of the format"},
    };
    for (const Case& c : cases) {
        // The bytes are a temporary that is gone after this line, so the reason must not point
        // into them.
        const char* got = refusal(c.file.bytes());
        ASSERT_NE(got, nullptr) << c.what << " was accepted";
        EXPECT_STREQ(got, c.reason) << c.what;
    }
    // Cut anywhere inside the header.
    const std::vector<uint8_t> whole = base.bytes();
    // Nothing at all, part of the magic, the magic alone, and one byte less than the header.
    for (size_t size : {0u, 3u, 4u, 127u}) {
        EXPECT_STREQ(refusal({whole.begin(), whole.begin() + size}), "shorter than a DDS header") << size;
    }
    DdsFile dx10 = base;
    dx10.dxgi_format(98);
    std::vector<uint8_t> cut = dx10.bytes();
    // The first 128 bytes are whole and the DX10 part lacks its last byte, so this has to be
    // caught by a second length check with its own reason.
    cut.resize(147);
    EXPECT_STREQ(refusal(cut), "DX10 header cut short");
}

TEST(Dds, FormatsAndMipChainsAreRead) {
    struct Case {
        const char* what;
        DdsFile file;
        F format;
        uint32_t mips;
    };
    // A side of 256 is a whole number of 4x4 blocks and allows nine levels, 256 down to 1. Formats
    // with other block sizes set their own sides.
    DdsFile big;
    big.width = big.height = 256;
    const auto with = [&](auto change) {
        DdsFile f = big;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"RGBA masks, count 0", with([](DdsFile& f) { f.fill(F::RGBA8Unorm); }), F::RGBA8Unorm, 1},
        {"count 1", with([](DdsFile& f) { f.with_mips(1).fill(F::RGBA8Unorm); }), F::RGBA8Unorm, 1},
        {"nine levels on 256", with([](DdsFile& f) { f.with_mips(9).fill(F::RGBA8Unorm); }), F::RGBA8Unorm, 9},
        {"BGRA masks", with([](DdsFile& f) {
             // Red and blue change places while green and alpha stay, and the masks alone turn the
             // format into BGRA8.
             f.masks[0] = 0xFF0000;
             f.masks[2] = 0xFF;
             f.fill(F::BGRA8Unorm);
         }),
         F::BGRA8Unorm, 1},
        {"DXT1", with([](DdsFile& f) { f.four_cc("DXT1").with_mips(9).fill(F::BC1RGBAUnorm); }), F::BC1RGBAUnorm, 9},
        {"DXT5", with([](DdsFile& f) { f.four_cc("DXT5").fill(F::BC3RGBAUnorm); }), F::BC3RGBAUnorm, 1},
        {"ATI2", with([](DdsFile& f) { f.four_cc("ATI2").fill(F::BC5RGUnorm); }), F::BC5RGUnorm, 1},
        {"DX10 RGBA8", with([](DdsFile& f) { f.dxgi_format(28).fill(F::RGBA8Unorm); }), F::RGBA8Unorm, 1},
        {"DX10 BC1", with([](DdsFile& f) { f.dxgi_format(71).fill(F::BC1RGBAUnorm); }), F::BC1RGBAUnorm, 1},
        {"DX10 BC3", with([](DdsFile& f) { f.dxgi_format(77).fill(F::BC3RGBAUnorm); }), F::BC3RGBAUnorm, 1},
        {"DX10 BC5", with([](DdsFile& f) { f.dxgi_format(83).fill(F::BC5RGUnorm); }), F::BC5RGUnorm, 1},
        {"DX10 BGRA8", with([](DdsFile& f) { f.dxgi_format(87).fill(F::BGRA8Unorm); }), F::BGRA8Unorm, 1},
        {"DX10 BC7 with mips", with([](DdsFile& f) { f.dxgi_format(98).with_mips(3).fill(F::BC7RGBAUnorm); }),
         F::BC7RGBAUnorm, 3},
        {"DX10 ASTC 4x4", with([](DdsFile& f) { f.dxgi_format(134).fill(F::ASTC4x4Unorm); }), F::ASTC4x4Unorm, 1},
        {"DX10 ASTC 8x5 sRGB", with([](DdsFile& f) {
             // 256 is not a multiple of 5, so the sides become 20 blocks of 8 by 16 blocks of 5.
             f.width = 160;
             f.height = 80;
             f.dxgi_format(155).fill(F::ASTC8x5UnormSrgb);
         }),
         F::ASTC8x5UnormSrgb, 1},
        {"DX10 ASTC 12x12 sRGB", with([](DdsFile& f) {
             // Ten blocks of 12 on each side, as 256 does not divide by 12.
             f.width = f.height = 120;
             f.dxgi_format(187).fill(F::ASTC12x12UnormSrgb);
         }),
         F::ASTC12x12UnormSrgb, 1},
        {"trailing bytes", with([](DdsFile& f) { f.fill(F::RGBA8Unorm, 100); }), F::RGBA8Unorm, 1},
        {"largest texture", with([](DdsFile& f) {
             // The widest side that is accepted; 8193 is refused above. Four rows keep the data at
             // 8192 * 4 * 4 = 131072 bytes.
             f.width = 8192;
             f.height = 4;
             f.fill(F::RGBA8Unorm);
         }),
         F::RGBA8Unorm, 1},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = c.file.bytes();
        const char* error = nullptr;
        const std::optional<gfx::ConvertedTexture> image = dds::parse_dds_bytes(bytes, &error);
        ASSERT_TRUE(image) << c.what << ": " << (error ? error : "");
        EXPECT_EQ(image->format, c.format) << c.what;
        EXPECT_EQ(image->width, c.file.width) << c.what;
        EXPECT_EQ(image->height, c.file.height) << c.what;
        EXPECT_EQ(image->mips, c.mips) << c.what;
        EXPECT_FALSE(image->hasArbitraryMips);
        // The image must hold its own copy, since the caller's bytes may go away before it does.
        EXPECT_TRUE(image->data.owned());
        // The levels are the bytes after the header, unchanged; trailing bytes are left out.
        const size_t offset = c.file.dx10 ? 148 : 128;
        const uint64_t size = gfx::calc_texture_size(c.format, c.file.width, c.file.height, c.mips);
        // Sizes must agree before the bytes are compared, or memcmp could run past the image. With
        // 100 trailing bytes the image still has 262144 bytes, not 262244.
        ASSERT_EQ(image->data.size(), size) << c.what;
        EXPECT_EQ(std::memcmp(image->data.data(), bytes.data() + offset, size), 0) << c.what;
    }
    // Ten levels on 256 is one too many.
    DdsFile ten = big;
    ten.with_mips(10).fill(F::RGBA8Unorm);
    EXPECT_STREQ(refusal(ten.bytes()), "mip count longer than the chain");
    EXPECT_EQ(dds::max_mip_count(256, 256).value, 9u);
    // The longer side decides and halving rounds down: 255, 127, 63, 31, 15, 7, 3, 1 makes eight
    // levels.
    EXPECT_EQ(dds::max_mip_count(255, 3).value, 8u);
    EXPECT_EQ(dds::max_mip_count(1, 1).value, 1u);
    // A side of 0 has no chain, which the result reports through its valid flag and not through a
    // count.
    EXPECT_FALSE(dds::max_mip_count(0, 5).valid);
}

// What the kernel has counted as read by this process so far.
uint64_t bytes_read_by_process() {
    // The file holds pairs of a name and a number. The rchar count covers bytes returned by read
    // calls even when they come from the page cache, so a cached file cannot hide a large read. It
    // grows over the life of the process, so callers take a difference.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// Gives each test a 256x256 BC1 file with nine levels, in memory and with its header parsed, and a
// temporary directory that is removed afterwards. Tests compare tails with slices of the same
// bytes, either directly or after writing them to a file.
class DdsTail : public ::testing::Test {
protected:
    void SetUp() override {
        m_file.width = m_file.height = 256;
        m_file.four_cc("DXT1").with_mips(9).fill(F::BC1RGBAUnorm);
        m_bytes = m_file.bytes();
        m_parsed = dds::parse_dds_header(m_bytes);
        ASSERT_TRUE(m_parsed.valid);
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kiln_dds_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path path = m_dir / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete when the path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    DdsFile m_file;
    std::vector<uint8_t> m_bytes;
    dds::ParsedDDS m_parsed;
    fs::path m_dir;
};

TEST_F(DdsTail, TheSmallEndOfAChain) {
    // Limit 64: level 2 (64x64) and the six below it, after 64x64 + 32x32 blocks of levels 0 and 1.
    const dds::MipTailLayout layout = dds::mip_tail_layout(m_parsed, 64);
    ASSERT_TRUE(layout.valid);
    // BC1 takes 8 bytes per 4x4 block, so the two skipped levels fill 40960 bytes and the tail
    // starts at byte 41088 of the file.
    EXPECT_EQ(layout.offset, 128u + 8 * (4096 + 1024));
    EXPECT_EQ(layout.size, gfx::calc_texture_size(F::BC1RGBAUnorm, 64, 64, 7));
    EXPECT_EQ(layout.width, 64u);
    EXPECT_EQ(layout.height, 64u);
    EXPECT_EQ(layout.mips, 7u);
    EXPECT_FALSE(layout.startsAtLevel0);
    // The start is a level index: 256, 128, 64 puts the first level within the limit at index 2.
    EXPECT_EQ(dds::mip_tail_start(m_parsed, 64), 2u);

    const dds::MipTailImage tail = dds::parse_dds_mip_tail(m_bytes, 64);
    ASSERT_TRUE(tail.valid);
    EXPECT_EQ(tail.texture.format, F::BC1RGBAUnorm);
    EXPECT_EQ(tail.texture.width, 64u);
    EXPECT_EQ(tail.texture.mips, 7u);
    EXPECT_FALSE(tail.startsAtLevel0);
    ASSERT_EQ(tail.texture.data.size(), layout.size);
    EXPECT_EQ(std::memcmp(tail.texture.data.data(), m_bytes.data() + layout.offset, layout.size), 0);

    // Limit 2: the first level that fits (2x2) is part of a block, so there is no tail.
    EXPECT_FALSE(dds::mip_tail_layout(m_parsed, 2).valid);
    EXPECT_FALSE(dds::parse_dds_mip_tail(m_bytes, 2).valid);
    // Nine is the number of levels, one past the last index, and stands for a chain in which no
    // level can start a tail.
    EXPECT_EQ(dds::mip_tail_start(m_parsed, 2), 9u);
    // Limit 1024: the whole file.
    const dds::MipTailImage whole = dds::parse_dds_mip_tail(m_bytes, 1024);
    ASSERT_TRUE(whole.valid);
    EXPECT_TRUE(whole.startsAtLevel0);
    EXPECT_EQ(whole.texture.mips, 9u);
    // With nothing skipped, the tail is the whole file less its 128-byte header.
    EXPECT_EQ(whole.texture.data.size(), m_bytes.size() - 128);
    EXPECT_EQ(dds::mip_tail_start(m_parsed, 1024), 0u);
    // No limit, or nothing parsed.
    EXPECT_FALSE(dds::mip_tail_layout(m_parsed, 0).valid);
    // A limit of 0 skips no level, unlike the limit of 2 above, which gives the level count. The
    // two cases have no layout in common but differ here.
    EXPECT_EQ(dds::mip_tail_start(m_parsed, 0), 0u);
    EXPECT_FALSE(dds::parse_dds_mip_tail({m_bytes.data(), 100}, 64).valid);
    // The tail must be in the file.
    EXPECT_FALSE(dds::parse_dds_mip_tail({m_bytes.data(), m_bytes.size() - 1}, 64).valid);
}

TEST_F(DdsTail, FilesAreReadByTheirTailAlone) {
    const dds::MipTailImage tail = dds::load_dds_mip_tail(write("a.dds", m_bytes), 64);
    ASSERT_TRUE(tail.valid);
    const dds::MipTailLayout layout = dds::mip_tail_layout(m_parsed, 64);
    ASSERT_EQ(tail.texture.data.size(), layout.size);
    EXPECT_EQ(std::memcmp(tail.texture.data.data(), m_bytes.data() + layout.offset, layout.size), 0);

    // Only the header and the tail are read: a 4096x4096 RGBA8 chain of 89 MB (a sparse file of zeros after its
    // header) costs the process a few tens of kilobytes of reads, as the kernel counts them.
    DdsFile large;
    large.width = large.height = 4096;
    // Thirteen levels take 4096 down to 1. Without fill the data stays empty, so bytes() gives the
    // 128 header bytes alone.
    large.with_mips(13);
    const fs::path sparse = write("large.dds", large.bytes());
    // Growing the file leaves a hole that reads as zeros, so its length satisfies the reader
    // without 89 MB being written.
    fs::resize_file(sparse, 128 + gfx::calc_texture_size(F::RGBA8Unorm, 4096, 4096, 13));
    // Taken after the file is made and right before the load, so that the difference covers little
    // besides the load itself.
    const uint64_t before = bytes_read_by_process();
    const dds::MipTailImage small = dds::load_dds_mip_tail(sparse, 64);
    const uint64_t read = bytes_read_by_process() - before;
    ASSERT_TRUE(small.valid);
    EXPECT_EQ(small.texture.width, 64u);
    EXPECT_EQ(small.texture.mips, 7u);
    // The tail is 4 * 5461 = 21844 bytes. The 256 KB on top leave room for the header, for
    // buffered reading and for reading the counter, and the bound is still far below the size of
    // the whole chain.
    EXPECT_LT(read, small.texture.data.size() + 256 * 1024);

    // A file that ends before its tail does, or has no whole header, gives nothing.
    EXPECT_FALSE(dds::load_dds_mip_tail(write("short.dds", {m_bytes.begin(), m_bytes.end() - 1}), 64).valid);
    EXPECT_FALSE(dds::load_dds_mip_tail(write("empty.dds", {}), 64).valid);
    EXPECT_FALSE(dds::load_dds_mip_tail(write("header.dds", {m_bytes.begin(), m_bytes.begin() + 100}), 64).valid);
    EXPECT_FALSE(dds::load_dds_mip_tail(m_dir / "missing.dds", 64).valid);

    // A DX10 file of fewer than 148 bytes.
    DdsFile dx10;
    dx10.dxgi_format(98);
    std::vector<uint8_t> cut = dx10.bytes();
    // The ordinary header is whole, but just 12 of the 20 DX10 bytes are there, so having 128
    // bytes is not enough for such a file.
    cut.resize(140);
    EXPECT_FALSE(dds::load_dds_mip_tail(write("dx10.dds", cut), 64).valid);

    const char* error = nullptr;
    EXPECT_FALSE(dds::load_dds_file(m_dir / "missing.dds", &error));
    EXPECT_STREQ(error, "file cannot be read");
    EXPECT_TRUE(dds::load_dds_file(write("b.dds", m_bytes)));
}

// Checks the encoder field by field against fixed offsets, then writes a file and reads it back.
// The odd 5x3 size shows that uncompressed images need no whole blocks.
TEST_F(DdsTail, DumpsWriteUncompressedRgba8) {
    std::vector<uint8_t> pixels(5 * 3 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 13);
    const kiln::ByteBuffer encoded = dds::encode_rgba8_dds(5, 3, pixels);
    ASSERT_EQ(encoded.size(), 128 + pixels.size());
    EXPECT_TRUE(encoded.owned());
    // Copies the value out instead of casting the byte pointer, which would break the aliasing
    // rules.
    const auto u32 = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, encoded.data() + offset, 4);
        return v;
    };
    // Offset 20 holds the bytes of one row, 5 * 4 = 20, and the flags gain the bit 0x8 over the
    // default of DdsFile. The mip count is 1 without the count flag or mip caps, which the reader
    // accepts, as the load below shows.
    const std::pair<size_t, uint32_t> fields[] = {
        {0, cc("DDS ")}, {4, 124},  {8, 0x100F}, {12, 3},    {16, 5},      {20, 20},          {28, 1},
        {76, 32},        {80, 0x41}, {84, 0},    {88, 32},   {92, 0xFF},   {96, 0xFF00},      {100, 0xFF0000},
        {104, 0xFF000000}, {108, 0x1000},
    };
    for (const auto& [offset, value] : fields) EXPECT_EQ(u32(offset), value) << "offset " << offset;
    for (size_t offset = 112; offset < 128; offset += 4) EXPECT_EQ(u32(offset), 0u);

    // Neither of the two directories exists yet, so the writer has to create the whole path.
    const fs::path path = m_dir / "texture_dumps" / "nested" / "tex1_5x3_0000000000000000_6.dds";
    ASSERT_TRUE(dds::write_rgba8_dds(path, 5, 3, pixels));
    const std::optional<gfx::ConvertedTexture> back = dds::load_dds_file(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->format, F::RGBA8Unorm);
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->height, 3u);
    EXPECT_EQ(back->mips, 1u);
    // The pixels must come back in the same byte order, with no padding between rows.
    EXPECT_EQ(std::vector<uint8_t>(back->data.data(), back->data.data() + back->data.size()), pixels);
}

}  // namespace
