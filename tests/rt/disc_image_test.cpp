// Disc image formats: every format written from one ISO reads back as that ISO; the open messages; the
// boundaries of each format; the junk generator against the reference vectors; damaged and hostile files.
#include "rt/disc_image.h"
#include "rt/disc_format.h"
#include "tests/rt/disc_test_images.h"
#include "tests/support/special_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include <zstd.h>

#include <gtest/gtest.h>

namespace disctest {
namespace {

using namespace testsupport;

std::unique_ptr<disc::Image> openOk(const std::string& path) {
    std::string err;
    auto image = disc::open(path, err);
    EXPECT_TRUE(image) << path << ": " << err;
    return image;
}

std::string openError(const std::string& path) {
    std::string err = "untouched";
    auto image = disc::open(path, err);
    EXPECT_FALSE(image) << path << " opened as " << (image ? image->kind() : "");
    return err;
}

Bytes readBytes(disc::Image& image, uint64_t offset, uint32_t len, bool* ok = nullptr) {
    Bytes out(len, 0xCD);
    const bool r = image.read(offset, out.data(), len);
    if (ok) *ok = r;
    else EXPECT_TRUE(r) << "read " << len << " at " << std::hex << offset;
    return out;
}

Bytes slice(const Bytes& b, uint64_t offset, uint64_t len) {
    Bytes out(len, 0);
    if (offset < b.size()) std::copy_n(b.begin() + std::ptrdiff_t(offset), std::min<uint64_t>(len, b.size() - offset), out.begin());
    return out;
}

// --- Round trips ---

struct Format {
    const char* name;
    const char* kind;
    std::function<Bytes(const Iso&)> make;
};

WiaOptions wia(bool rvz, uint32_t compression, uint32_t chunk) {
    WiaOptions o;
    o.rvz = rvz;
    o.compression = compression;
    o.chunkSize = chunk;
    return o;
}

const std::vector<Format>& formats() {
    static const std::vector<Format> list = {
        {"iso", "ISO", [](const Iso& iso) { return iso.bytes; }},
        {"ciso_sparse_flags", "CISO",
         [](const Iso& iso) { return makeCiso(iso.bytes, {0x8000, {0, 2, 0xFF}, 0}); }},
        {"ciso_odd_block", "CISO", [](const Iso& iso) { return makeCiso(iso.bytes, {0x6000, {0}, 0}); }},
        {"wia_none", "WIA", [](const Iso& iso) { return makeWia(iso.bytes, wia(false, 0, 0x8000)); }},
        {"wia_zstd", "WIA", [](const Iso& iso) { return makeWia(iso.bytes, wia(false, 5, 0x20000)); }},
        {"rvz_none_packed_literals", "RVZ",
         [](const Iso& iso) {
             WiaOptions o = wia(true, 0, 0x10000);
             o.junk = iso.junk;
             o.packAll = true;
             o.maxLiteral = 0x1234;
             return makeWia(iso.bytes, o);
         }},
        {"rvz_zstd_junk", "RVZ",
         [](const Iso& iso) {
             WiaOptions o = wia(true, 5, 0x20000);
             o.junk = iso.junk;
             return makeWia(iso.bytes, o);
         }},
        {"rvz_zstd_ranges", "RVZ",
         [](const Iso& iso) {
             // Two raw-data entries around a gap inside the zero file; the second starts off a 32 KiB boundary.
             const PlacedFile& zeros = placed(iso, "Anvis2/zeros.bin");
             WiaOptions o = wia(true, 5, 0x18000);
             o.junk = iso.junk;
             const uint64_t firstEnd = zeros.offset + 0x10000 - 0x80;
             const uint64_t second = zeros.offset + 0x20100;
             o.ranges = {{0x80, firstEnd - 0x80}, {second, iso.bytes.size() - second}};
             o.packAll = true;
             return makeWia(iso.bytes, o);
         }},
    };
    return list;
}

class RoundTrip : public ::testing::TestWithParam<size_t> {
protected:
    static void SetUpTestSuite() { s_iso = new Iso(standardIso()); }
    static void TearDownTestSuite() { delete s_iso; }
    static Iso* s_iso;
    TempDir dir;
};

Iso* RoundTrip::s_iso = nullptr;

TEST_P(RoundTrip, ReadsBackAsTheIso) {
    const Format& f = formats()[GetParam()];
    const Bytes& iso = s_iso->bytes;
    const std::string path = dir.write(f.name, f.make(*s_iso));
    auto image = openOk(path);
    ASSERT_TRUE(image);
    EXPECT_STREQ(image->kind(), f.kind);
    const uint64_t size = image->size();
    EXPECT_EQ(size, std::string(f.kind) == "CISO" ? 0x57058000u : iso.size());

    EXPECT_TRUE(readBytes(*image, 0, uint32_t(iso.size())) == iso) << "whole disc";
    // Reads that start and end anywhere: across blocks, groups, raw-data ranges and junk runs.
    std::mt19937 rng(GetParam() + 1);
    for (int i = 0; i < 300; i++) {
        const uint32_t len = rng() % 3 == 0 ? rng() % 0x50000 : rng() % 300;
        const uint64_t offset = rng() % (iso.size() - len);
        ASSERT_TRUE(readBytes(*image, offset, len) == slice(iso, offset, len)) << std::hex << offset << "+" << len;
    }
    for (const JunkSpan& j : s_iso->junk)
        EXPECT_TRUE(readBytes(*image, j.offset, uint32_t(j.length)) == slice(iso, j.offset, j.length));
    uint8_t none;
    EXPECT_TRUE(image->read(size, &none, 0)) << "empty read at the end";
    std::vector<uint8_t> tail(0x100);
    EXPECT_FALSE(image->read(UINT64_MAX - 0x10, tail.data(), uint32_t(tail.size()))) << "a range that wraps";

    std::string dol, err;
    ASSERT_TRUE(disc::readDol(*image, dol, err)) << err;
    EXPECT_EQ(dol, std::string(reinterpret_cast<const char*>(iso.data()) + s_iso->dolOffset, dol.size()));
    EXPECT_EQ(dol.size(), minimalDol(0x400, 0x200).size());
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Range<size_t>(0, formats().size()),
                         [](const auto& info) { return std::string(formats()[info.param].name); });

// The test images do reach the paths they are meant to: zero groups, stored groups in a zstd file, junk runs.
TEST(RvzWriter, ImagesHoldEveryKindOfGroup) {
    const Iso iso = standardIso();
    WiaOptions o = wia(true, 5, 0x20000);
    o.junk = iso.junk;
    const WiaLayout layout = wiaLayout(iso.bytes, o);
    const auto count = [&](auto pred) { return std::count_if(layout.groups.begin(), layout.groups.end(), pred); };
    EXPECT_GT(count([](const WiaGroup& g) { return g.stored.empty(); }), 0);
    EXPECT_GT(count([](const WiaGroup& g) { return !g.stored.empty() && !g.zstd; }), 0);
    EXPECT_GT(count([](const WiaGroup& g) { return g.zstd && g.packedSize == 0; }), 0);
    EXPECT_GT(count([](const WiaGroup& g) { return g.zstd && g.packedSize != 0; }), 0);
    EXPECT_EQ(iso.junk.size(), junkVectors().size());
}

// --- The junk generator against the independent reference ---

TEST(Junk, MatchesTheReferenceVectors) {
    const auto vectors = junkVectors();
    ASSERT_FALSE(vectors.empty());
    for (const JunkVector& v : vectors) {
        Bytes out(v.bytes.size());
        disc::junkFill(v.seed.data(), v.position, out.data(), out.size());
        EXPECT_TRUE(out == v.bytes) << "vector at position " << v.position << ", " << v.bytes.size() << " bytes";
    }
}

// --- Open messages ---

struct OpenCase {
    const char* name;
    std::function<Bytes()> file;
    const char* message;  // nullptr: opens
};

Bytes smallRvz(const std::function<void(WiaLayout&)>& change = {}) {
    Bytes iso = textBytes(0x30000, 9);
    WiaOptions o = wia(true, 5, 0x8000);
    WiaLayout layout = wiaLayout(iso, o);
    if (change) change(layout);
    return writeWia(layout);
}

Bytes patched(Bytes b, size_t at, uint32_t v) {
    putBe32(b, at, v);
    return b;
}

Bytes cisoHeader(uint32_t blockSize, std::vector<std::pair<size_t, uint8_t>> flags) {
    Bytes b(0x8000, 0);
    std::memcpy(b.data(), "CISO", 4);
    for (int i = 0; i < 4; i++) b[4 + i] = uint8_t(blockSize >> (8 * i));
    for (auto [i, v] : flags) b[8 + i] = v;
    return b;
}

const std::vector<OpenCase>& openCases() {
    static const std::vector<OpenCase> list = {
        {"rvz_head_cut", [] { return slice(smallRvz(), 0, 0x47); }, "short file"},
        {"struct_212", [] { return smallRvz([](WiaLayout& l) { l.discStructSize = 212; }); }, "bad disc struct"},
        {"struct_213", [] { return smallRvz([](WiaLayout& l) { l.discStructSize = 213; }); }, nullptr},
        {"struct_past_file", [] { return patched(smallRvz(), 0x0C, 0x7FFFFFFF); }, "bad disc struct"},
        {"struct_cut", [] { return slice(smallRvz(), 0, 0x48 + 100); }, "bad disc struct"},
        {"wii_disc", [] { return smallRvz([](WiaLayout& l) { l.discType = 2; }); }, "only GameCube discs are supported"},
        {"partitions", [] { return smallRvz([](WiaLayout& l) { l.partitions = 1; }); }, "only GameCube discs are supported"},
        {"purge", [] { return smallRvz([](WiaLayout& l) { l.compression = 1; }); }, "unsupported compression (zstd or none only)"},
        {"lzma2", [] { return smallRvz([](WiaLayout& l) { l.compression = 4; }); }, "unsupported compression (zstd or none only)"},
        {"chunk_0", [] { return smallRvz([](WiaLayout& l) { l.chunkSize = 0; }); }, "bad chunk size"},
        {"chunk_huge", [] { return smallRvz([](WiaLayout& l) { l.chunkSize = 0xFFFFFFFF; }); }, "bad chunk size"},
        {"raw_count_plus_one", [] { return patched(smallRvz(), kWiaRawCount, 2); }, "cannot read the tables"},
        {"raw_count_huge", [] { return patched(smallRvz(), kWiaRawCount, 0xFFFFFFFF); }, "cannot read the tables"},
        {"group_count_huge", [] { return patched(smallRvz(), kWiaGroupCount, 0x40000000); }, "cannot read the tables"},
        {"group_table_past_file", [] { return patched(smallRvz(), kWiaGroupTable + 4, 0x7FFFFF00); }, "cannot read the tables"},
        {"group_table_stored_huge", [] { return patched(smallRvz(), kWiaGroupStored, 0xFFFFFFF0); }, "cannot read the tables"},
        {"plain_table_short",
         [] {
             WiaLayout l = wiaLayout(textBytes(0x30000, 9), wia(false, 0, 0x8000));
             Bytes b = writeWia(l);
             putBe32(b, kWiaGroupStored, uint32_t(l.groups.size() * 8 - 1));
             return b;
         },
         "cannot read the tables"},
        {"plain_table_longer_than_needed",
         [] {
             WiaLayout l = wiaLayout(textBytes(0x30000, 9), wia(false, 0, 0x8000));
             Bytes b = writeWia(l);
             putBe32(b, kWiaRawStored, 24 + 8);  // the group table follows: still in the file
             return b;
         },
         nullptr},
        {"ciso_cut", [] { return slice(cisoHeader(0x8000, {{0, 1}}), 0, 0x7FFF); }, "short CISO file"},
        {"ciso_block_0", [] { return cisoHeader(0, {{0, 1}}); }, "bad CISO block size"},
        {"ciso_block_max", [] { return cisoHeader(0x4000000, {{0, 1}}); }, nullptr},
        {"ciso_block_too_big", [] { return cisoHeader(0x4000001, {{0, 1}}); }, "bad CISO block size"},
        {"ciso_empty", [] { return cisoHeader(0x8000, {{0, 2}, {1, 0xFF}, {2, 0}}); }, "empty CISO file"},
        {"three_bytes", [] { return Bytes{'C', 'I', 'S'}; }, nullptr},
    };
    return list;
}

class Open : public ::testing::TestWithParam<size_t> {};

TEST_P(Open, GivesItsMessage) {
    const OpenCase& c = openCases()[GetParam()];
    TempDir dir;
    const std::string path = dir.write(c.name, c.file());
    if (c.message) {
        EXPECT_EQ(openError(path), c.message);
    } else {
        EXPECT_TRUE(openOk(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Open, ::testing::Range<size_t>(0, openCases().size()),
                         [](const auto& info) { return std::string(openCases()[info.param].name); });

TEST(Open, PathsThatCannotBeOpened) {
    TempDir dir;
    const std::string missing = (dir.path / "nothing.iso").string();
    EXPECT_EQ(openError(missing), "cannot open " + missing);
    // A path through a regular file (root may open anything else).
    const std::string file = dir.write("file", Bytes(16, 1));
    EXPECT_EQ(openError(file + "/disc.iso"), "cannot open " + file + "/disc.iso");
    EXPECT_EQ(openError("fd:987"), "cannot open fd:987");
    EXPECT_EQ(openError("fd:4294967299"), "cannot open fd:4294967299") << "no truncation to descriptor 3";
    const int w = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0);
    EXPECT_EQ(openError("fd:" + std::to_string(w)), "cannot open fd:" + std::to_string(w));
    close(w);
}

TEST(Open, WhatIsNoFileIsRefusedWithoutWaiting) {
    // A FIFO's plain open would wait for a writer; a folder or an endless device is no image either. A socket
    // cannot be opened at all; the others open and are looked at.
    TempDir dir;
    struct Case {
        SpecialFile kind;
        const char* name;
        const char* after;  // what follows "cannot open <path>"
    };
    const Case cases[] = {{SpecialFile::Fifo, "fifo.iso", ": not a file"},
                          {SpecialFile::Socket, "socket.gcm", ""},
                          {SpecialFile::DevZero, "zero.rvz", ": not a file"}};
    std::vector<std::filesystem::path> fifos;
    for (const Case& c : cases) {
        ASSERT_TRUE(make_special(dir.path / c.name, c.kind)) << special_name(c.kind) << ": " << strerror(errno);
        if (c.kind == SpecialFile::Fifo) fifos.push_back(dir.path / c.name);
    }
    std::vector<std::string> errors;
    ASSERT_TRUE(returns_without_a_writer(
        [&] {
            for (const Case& c : cases) errors.push_back(openError((dir.path / c.name).string()));
            errors.push_back(openError(dir.path.string()));
        },
        fifos))
        << "the open waited for a writer";
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(errors[i], "cannot open " + (dir.path / cases[i].name).string() + cases[i].after);
        EXPECT_TRUE(still_special(dir.path / cases[i].name, cases[i].kind)) << cases[i].name;
    }
    EXPECT_EQ(errors.back(), "cannot open " + dir.path.string() + ": not a file");
}

TEST(Open, UnknownOrShortFilesAreIsoOfTheirSize) {
    TempDir dir;
    for (const Bytes& b : {Bytes{'C', 'I', 'S'}, Bytes{}, Bytes(5000, 0x77)}) {
        auto image = openOk(dir.write("f", b));
        ASSERT_TRUE(image);
        EXPECT_STREQ(image->kind(), "ISO");
        EXPECT_EQ(image->size(), b.size());
        uint8_t none;
        EXPECT_TRUE(image->read(b.size(), &none, 0));
    }
}

// --- Inherited descriptors ---

int openAt(const std::string& path, int want) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || fd == want) return fd;
    const int r = dup2(fd, want);
    close(fd);
    return r;
}

TEST(Open, InheritedDescriptorIsDuplicatedNotTaken) {
    TempDir dir;
    const Iso iso = standardIso();
    const std::string path = dir.write("disc.rvz", makeWia(iso.bytes, wia(true, 5, 0x20000)));
    ASSERT_EQ(openAt(path, 12), 12);
    {
        auto a = openOk("fd:12abc");
        auto b = openOk("fd: 12");
        ASSERT_TRUE(a && b);
        EXPECT_STREQ(a->kind(), "RVZ");
        // Positioned reads: two images on one descriptor do not move each other.
        EXPECT_TRUE(readBytes(*a, 0x100000, 5000) == slice(iso.bytes, 0x100000, 5000));
        EXPECT_TRUE(readBytes(*b, 0x2000, 5000) == slice(iso.bytes, 0x2000, 5000));
        EXPECT_TRUE(readBytes(*a, 0x100000 + 5000, 100) == slice(iso.bytes, 0x100000 + 5000, 100));
    }
    EXPECT_NE(fcntl(12, F_GETFD), -1) << "the inherited descriptor stays open";
    close(12);

    // "fd:" alone names standard input.
    const int savedIn = dup(0);
    ASSERT_EQ(openAt(path, 0), 0);
    auto c = openOk("fd:");
    dup2(savedIn, 0);
    close(savedIn);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), iso.bytes.size());
}

// --- Boundaries ---

TEST(Iso, ReadEndingAtTheSize) {
    TempDir dir;
    const Bytes b = randomBytes(10000, 3);
    auto image = openOk(dir.write("a.iso", b));
    bool ok;
    EXPECT_TRUE(readBytes(*image, 9000, 1000, &ok) == slice(b, 9000, 1000));
    EXPECT_TRUE(ok);
    readBytes(*image, 9000, 1001, &ok);
    EXPECT_FALSE(ok);
    readBytes(*image, UINT64_MAX - 10, 100, &ok);
    EXPECT_FALSE(ok) << "no wrap of offset + len";
    readBytes(*image, 10001, 0, &ok);
    EXPECT_FALSE(ok);
}

TEST(Ciso, SizeRuleAndBlocksCutOffByTheFileEnd) {
    TempDir dir;
    // Highest stored block 21 starts at 0x54000000, below a GameCube disc's size.
    auto below = openOk(dir.write("below", cisoHeader(0x4000000, {{3, 1}, {21, 1}})));
    EXPECT_EQ(below->size(), 0x57058000u);
    // Block 22 starts at 0x58000000: the size is where it ends.
    auto above = openOk(dir.write("above", cisoHeader(0x4000000, {{22, 1}})));
    EXPECT_EQ(above->size(), 23ull * 0x4000000);
    // Both blocks' data are beyond the end of the file: zeros.
    EXPECT_TRUE(readBytes(*below, 3ull * 0x4000000 + 5, 4000) == Bytes(4000, 0));
    EXPECT_TRUE(readBytes(*above, 22ull * 0x4000000, 4000) == Bytes(4000, 0));

    // A stored block half in the file: its first half reads, the rest is zeros.
    const Bytes iso = randomBytes(0x18000, 4);
    auto cut = openOk(dir.write("cut", makeCiso(iso, {0x8000, {0}, 0x4000})));
    Bytes want = iso;
    std::fill(want.begin() + 0x14000, want.end(), 0);
    EXPECT_TRUE(readBytes(*cut, 0, 0x18000) == want);
    bool ok;
    readBytes(*cut, 0x57058000 - 10, 11, &ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(readBytes(*cut, 0x57058000 - 10, 10) == Bytes(10, 0));
}

// Bytes 0-0x7F come from the disc struct; past them an offset that no raw-data range covers reads as zero and a
// covered one as its range's data, wherever a read begins or ends: in the head, in a gap, in a range, across
// several. A range covers from its offset rounded down to 32 KiB. The expectation is built byte by byte from that
// rule, on a disc of random bytes, so no gap happens to hold the zeros it should read as.
TEST(Wia, UncoveredOffsetsReadAsZerosAndCoveredOnesAsTheirRangesData) {
    const Bytes iso = randomBytes(0x140000, 5);
    // A begins off a 32 KiB boundary, B is two whole groups, C ends inside its second group.
    const std::vector<std::pair<uint64_t, uint64_t>> ranges = {{0x40100, 0x20000}, {0x100000, 0x10000}, {0x120000, 0x9000}};
    Bytes head(0x80);
    for (size_t i = 0; i < head.size(); i++) head[i] = uint8_t(0x80 | i);
    const auto expected = [&](uint64_t offset, uint32_t len) {
        Bytes w(len, 0);
        for (uint64_t i = offset; i < offset + len; i++) {
            if (i < 0x80) {
                w[i - offset] = head[i];
                continue;
            }
            for (const auto& [at, size] : ranges)
                if (i >= (at & ~uint64_t(0x7FFF)) && i < at + size && i < iso.size()) w[i - offset] = iso[i];
        }
        return w;
    };
    const struct {
        const char* name;
        uint64_t offset;
        uint32_t len;
    } reads[] = {
        {"head_then_gap", 0, 0x200},
        {"gap_only", 0x1000, 0x3000},
        {"gap_then_a_below_its_offset", 0x3F000, 0x2000},
        {"a_then_gap", 0x5F000, 0x3000},
        {"gap_b_gap", 0x100000 - 8, 0x10010},
        {"gap_b_whole_groups_gap", 0xF8000, 0x20000},
        {"a_gap_b_gap_c", 0x5FF00, 0xC0200},
        {"c_short_group_then_gap", 0x128000, 0x2000},
        {"whole_disc", 0, 0x140000},
        {"past_the_disc", 0x141000, 100},
    };
    TempDir dir;
    for (const WiaOptions& format : {wia(true, 5, 0x8000), wia(false, 0, 0x8000)}) {
        WiaOptions o = format;
        o.ranges = ranges;
        WiaLayout layout = wiaLayout(iso, o);
        std::copy(head.begin(), head.end(), layout.discHead.begin());
        auto image = openOk(dir.write(o.rvz ? "gaps.rvz" : "gaps.wia", writeWia(layout)));
        ASSERT_TRUE(image);
        for (const auto& r : reads) {
            // Twice: the first decodes the groups, the second finds them cached or decodes them again.
            for (int pass = 0; pass < 2; pass++)
                EXPECT_TRUE(readBytes(*image, r.offset, r.len) == expected(r.offset, r.len)) << image->kind() << " " << r.name;
        }
    }

    // A range whose groups the group table lacks fails the reads that reach it, not those that stop short of it.
    WiaOptions o = wia(true, 5, 0x8000);
    o.ranges = ranges;
    WiaLayout layout = wiaLayout(iso, o);
    layout.raw.push_back({0x130000, 0x8000, uint32_t(layout.groups.size()), 1});
    auto image = openOk(dir.write("missing.rvz", writeWia(layout)));
    ASSERT_TRUE(image);
    EXPECT_TRUE(readBytes(*image, 0x12A000, 0x6000) == expected(0x12A000, 0x6000));
    bool ok = true;
    readBytes(*image, 0x12F000, 0x2000, &ok);
    EXPECT_FALSE(ok);
}

// --- RVZ groups made by hand ---

Bytes literal(const Bytes& data) {
    Bytes out;
    putBe32(out, 0, uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

struct GroupCase {
    const char* name;
    Bytes packed;  // the group's data, packed; empty: stored size 0
    Bytes want;    // the 0x8000 bytes it reads as (shorter: padded with zeros)
};

TEST(Rvz, PackedGroupsArePaddedOrCut) {
    const Bytes a = randomBytes(100, 6);
    const Bytes big = randomBytes(0x8000 + 100, 7);
    const auto v = junkVectors();
    const JunkVector& j = v[0];  // position 0
    Bytes junkRun;
    putBe32(junkRun, 0, 0x80000000u | uint32_t(j.bytes.size()));
    for (int k = 0; k < 17; k++) putBe32(junkRun, 4 + 4 * k, j.seed[k]);
    Bytes junkThenLiteral = junkRun;
    const Bytes tail = literal(a);
    junkThenLiteral.insert(junkThenLiteral.end(), tail.begin(), tail.end());
    Bytes junkWant = j.bytes;
    junkWant.insert(junkWant.end(), a.begin(), a.end());
    Bytes cutSeed = literal(a);
    cutSeed.insert(cutSeed.end(), junkRun.begin(), junkRun.begin() + 71);

    const std::vector<GroupCase> cases = {
        {"short_literal", literal(a), a},
        {"long_literal", literal(big), slice(big, 0, 0x8000)},
        {"literal_longer_than_its_data", slice(literal(a), 0, 50), slice(a, 0, 46)},
        {"junk_then_literal", junkThenLiteral, junkWant},
        {"junk_seed_cut_off", cutSeed, a},
        {"zero_size", {}, {}},
    };
    TempDir dir;
    for (const GroupCase& c : cases) {
        for (bool zstd : {false, true}) {
            // The group twice: the first read in part (through the group cache), the second whole (straight
            // into the caller's buffer).
            WiaLayout l;
            l.chunkSize = 0x8000;
            l.discSize = 0x10000;
            l.raw = {{0x80, 0x10000 - 0x80, 0, 2}};
            WiaGroup g;
            g.packedSize = uint32_t(c.packed.size());
            g.stored = c.packed;
            if (zstd && !c.packed.empty()) {
                Bytes frame(ZSTD_compressBound(c.packed.size()));
                frame.resize(ZSTD_compress(frame.data(), frame.size(), c.packed.data(), c.packed.size(), 1));
                g.stored = frame;
                g.zstd = true;
            }
            l.groups = {g, g};
            auto image = openOk(dir.write(c.name, writeWia(l)));
            ASSERT_TRUE(image);
            Bytes want = c.want;
            want.resize(0x8000, 0);
            EXPECT_TRUE(readBytes(*image, 0x80, 0x8000 - 0x80) == slice(want, 0x80, 0x8000 - 0x80))
                << c.name << (zstd ? " zstd" : "");
            EXPECT_TRUE(readBytes(*image, 0x8000, 0x8000) == want) << c.name << (zstd ? " zstd" : "") << " whole";
        }
    }
}

// Groups that are not packed are used as stored or as their frame decompresses, cut or padded to the group's
// length; a frame more than 64 bytes longer fails. A read of the whole group and one of a part agree.
TEST(Rvz, StoredGroupsAreCutOrPadded) {
    constexpr uint32_t kL = 0x8000;
    const Bytes big = randomBytes(kL + 100, 11);
    const auto zstdOf = [](const Bytes& b) {
        Bytes frame(ZSTD_compressBound(b.size()));
        frame.resize(ZSTD_compress(frame.data(), frame.size(), b.data(), b.size(), 1));
        return frame;
    };
    struct Case {
        const char* name;
        Bytes data;  // the group's bytes before compression
        bool zstd;
        uint32_t extraSize;  // added to the stored size word: stored bytes the file does not hold
        bool ok;
    };
    const std::vector<Case> cases = {
        {"raw_longer", slice(big, 0, kL + 10), false, 0, true},
        {"raw_exact", slice(big, 0, kL), false, 0, true},
        {"raw_short", slice(big, 0, 100), false, 0, true},
        {"raw_past_the_file", slice(big, 0, kL + 10), false, 0x100000, false},
        {"zstd_exact", slice(big, 0, kL), true, 0, true},
        {"zstd_64_longer", slice(big, 0, kL + 64), true, 0, true},
        {"zstd_65_longer", slice(big, 0, kL + 65), true, 0, false},
        {"zstd_short", slice(big, 0, 100), true, 0, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WiaLayout l;
        l.compression = 0;  // plain tables, so that a size word can be changed in place
        l.chunkSize = kL;
        l.discSize = 3 * kL;
        l.raw = {{0x80, 3 * kL - 0x80, 0, 3}};
        WiaGroup filler;
        filler.stored = slice(big, 0, kL);
        WiaGroup g;
        g.stored = c.zstd ? zstdOf(c.data) : c.data;
        g.zstd = c.zstd;
        // The group under test is the last one in the file, so stored bytes beyond it are past the file's end.
        l.groups = {filler, filler, g};
        Bytes file = writeWia(l);
        const uint64_t groupTable = disc::be64(file.data() + kWiaGroupTable);
        putBe32(file, size_t(groupTable + 12 * 2 + 4), disc::be32(file.data() + groupTable + 12 * 2 + 4) + c.extraSize);
        auto image = openOk(dir.write(c.name, file));
        ASSERT_TRUE(image);
        const Bytes want = slice(c.data, 0, kL);
        bool ok;
        const Bytes whole = readBytes(*image, 2 * kL, kL, &ok);
        EXPECT_EQ(ok, c.ok) << c.name << " whole";
        if (c.ok) {
            EXPECT_TRUE(whole == want) << c.name << " whole";
        }
        const Bytes part = readBytes(*image, 2 * kL + 1, kL - 1, &ok);
        EXPECT_EQ(ok, c.ok) << c.name << " part";
        if (c.ok) {
            EXPECT_TRUE(part == slice(want, 1, kL - 1)) << c.name << " part";
        }
        // Two whole groups and the one under test in one read: it succeeds or fails as a whole.
        const Bytes three = readBytes(*image, kL, 2 * kL, &ok);
        EXPECT_EQ(ok, c.ok) << c.name << " with the group before";
        if (c.ok) {
            EXPECT_TRUE(slice(three, kL, kL) == want) << c.name << " with the group before";
        }
    }
}

// Where raw-data ranges overlap, the first range in table order that holds an offset gives its bytes, also in
// the middle of a read of whole groups of a later range.
TEST(Rvz, OverlappingRangesFollowTableOrder) {
    constexpr uint32_t kL = 0x8000;
    const Bytes later = randomBytes(4 * kL, 12), earlier = randomBytes(kL, 13);
    WiaLayout l;
    l.compression = 0;
    l.chunkSize = kL;
    l.discSize = 4 * kL;
    l.raw = {{2 * kL, kL, 4, 1}, {0x80, 4 * kL - 0x80, 0, 4}};
    for (int g = 0; g < 4; g++) l.groups.push_back({slice(later, uint64_t(g) * kL, kL), false, 0});
    l.groups.push_back({earlier, false, 0});
    TempDir dir;
    auto image = openOk(dir.write("overlap.rvz", writeWia(l)));
    ASSERT_TRUE(image);
    Bytes want = later;
    std::copy(earlier.begin(), earlier.end(), want.begin() + 2 * kL);
    EXPECT_TRUE(readBytes(*image, kL, 3 * kL) == slice(want, kL, 3 * kL)) << "whole groups";
    for (uint64_t at = kL + 0x123; at < 4 * kL; at += 0x1000) {
        const uint32_t n = uint32_t(std::min<uint64_t>(0x1000, 4 * kL - at));
        EXPECT_TRUE(readBytes(*image, at, n) == slice(want, at, n)) << std::hex << at;
    }
}

// --- The group cache ---

// Groups are decoded once: a group changed in the file still reads as cached until evicted. The 49th decoded
// group evicts the first one inserted, even when that one was used last.
TEST(Rvz, FortyNinthGroupEvictsTheFirstInserted) {
    TempDir dir;
    const uint32_t chunk = 0x8000;
    const Bytes iso = randomBytes(60 * chunk, 8);
    std::vector<uint64_t> at;
    WiaLayout layout = wiaLayout(iso, wia(false, 0, chunk));
    const std::string path = dir.write("cache.wia", writeWia(layout, &at));
    auto image = openOk(path);
    const auto group = [&](int g) { return readBytes(*image, uint64_t(g) * chunk + 0x100, 16); };
    const auto original = [&](int g) { return slice(iso, uint64_t(g) * chunk + 0x100, 16); };
    const auto overwrite = [&](int g) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const Bytes x(16, uint8_t(0xE0 + g));
        ASSERT_EQ(pwrite(fd, x.data(), x.size(), off_t(at[size_t(g)] + 0x100)), 16);
        close(fd);
    };
    for (int g = 0; g < 48; g++) group(g);
    overwrite(0);
    overwrite(1);
    EXPECT_TRUE(group(0) == original(0)) << "a hit, and it does not move group 0 back";
    group(48);
    EXPECT_TRUE(group(1) == original(1)) << "group 1 is still cached";
    EXPECT_TRUE(group(0) == Bytes(16, 0xE0)) << "group 0 was evicted and decoded again";
    EXPECT_TRUE(group(1) == Bytes(16, 0xE1)) << "inserting group 0 again evicted group 1";
}

// --- Boot executable ---

TEST(ReadDol, SectionsAndFailures) {
    TempDir dir;
    IsoSpec spec;
    Bytes emptyDol(0x100, 0);
    putBe32(emptyDol, 0xE0, 0x80003100);
    spec.dol = emptyDol;
    const Iso iso = makeIso(spec);
    std::string dol, err;
    auto image = openOk(dir.write("empty.iso", iso.bytes));
    ASSERT_TRUE(disc::readDol(*image, dol, err)) << err;
    EXPECT_EQ(dol, std::string(reinterpret_cast<const char*>(emptyDol.data()), 0x100));

    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"short", [](Bytes& b) { b.resize(0x43F); }, "cannot read the disc header"},
        {"magic", [](Bytes& b) { b[0x1C] ^= 1; }, "not a GameCube disc (no disc magic)"},
        {"dol_header_past_end", [](Bytes& b) { putBe32(b, 0x420, uint32_t(b.size() - 0x80)); }, "cannot read the DOL header"},
        {"section_past_end", [&](Bytes& b) { putBe32(b, iso.dolOffset + 0x90, uint32_t(b.size())); }, "cannot read the DOL"},
        // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits: a short, wrong executable.
        {"section_wraps",
         [&](Bytes& b) {
             putBe32(b, iso.dolOffset + 0x00, 0xFFFFFF00);
             putBe32(b, iso.dolOffset + 0x90, 0x200);
         },
         "cannot read the DOL"},
    };
    for (const Case& c : cases) {
        Bytes b = iso.bytes;
        c.change(b);
        auto img = openOk(dir.write(c.name, b));
        err.clear();
        EXPECT_FALSE(disc::readDol(*img, dol, err)) << c.name;
        EXPECT_EQ(err, c.message) << c.name;
    }
}

// --- Damaged groups: a failed read, never a crash or a huge allocation ---

TEST(Rvz, DamagedGroupsFailTheirReads) {
    TempDir dir;
    const Bytes iso = textBytes(0x40000, 10);
    std::vector<uint64_t> at;
    const WiaLayout layout = wiaLayout(iso, wia(true, 0, 0x8000));
    const Bytes good = writeWia(layout, &at);
    const uint64_t groupTable = disc::be64(good.data() + kWiaGroupTable);
    struct Case {
        const char* name;
        uint32_t field;  // 0 offset, 1 size word, 2 packed size
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"stored_size_huge", 1, 0x7FFFFFFF},
        {"stored_past_file", 0, uint32_t(good.size() / 4 - 4)},
        {"offset_past_file", 0, 0xFFFFFFFF},
        {"zstd_garbage", 1, 0x80000000u | 0x100},
        {"packed_huge", 2, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        putBe32(b, size_t(groupTable + 12 * 2 + 4 * c.field), c.value);
        auto image = openOk(dir.write(c.name, b));
        ASSERT_TRUE(image);
        bool ok;
        readBytes(*image, 2 * 0x8000 + 10, 100, &ok);
        EXPECT_FALSE(ok) << c.name;
        readBytes(*image, 0x8000, 4 * 0x8000, &ok);
        EXPECT_FALSE(ok) << c.name << ": among whole groups";
        EXPECT_TRUE(readBytes(*image, 0x8000, 100) == slice(iso, 0x8000, 100)) << c.name << ": other groups read";
        EXPECT_TRUE(readBytes(*image, 3 * 0x8000, 2 * 0x8000) == slice(iso, 3 * 0x8000, 2 * 0x8000))
            << c.name << ": other whole groups read";
    }
    // A raw-data entry naming groups past the table.
    Bytes b = good;
    const uint64_t rawTable = disc::be64(good.data() + kWiaRawTable);
    putBe32(b, size_t(rawTable + 16), 0xFFFFFFF0);
    auto image = openOk(dir.write("first_group_past_table", b));
    bool ok;
    readBytes(*image, 0x1000, 100, &ok);
    EXPECT_FALSE(ok);
    readBytes(*image, 0x8000, 4 * 0x8000, &ok);
    EXPECT_FALSE(ok) << "whole groups";
}

// --- Read-ahead: groups decoded on helper threads before the reader asks for them ---

constexpr uint32_t kAheadChunk = 0x20000;

// 12 MiB of text and random data with junk runs, as RVZ zstd in 128 KiB groups: more than read-ahead holds.
class ReadAhead : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        IsoSpec spec;
        for (uint32_t i = 0; i < 10; i++)
            spec.files.push_back({"Anvis2/part" + std::to_string(i) + ".bin",
                                  i % 2 ? randomBytes(0x100000 + 333 * i, 20 + i) : textBytes(0x100000 + 77 * i, 20 + i)});
        spec.junk = junkVectors();
        spec.minSize = 12u << 20;
        s_iso = new Iso(makeIso(spec));
        WiaOptions o = wia(true, 5, kAheadChunk);
        o.junk = s_iso->junk;
        s_dir = new TempDir;
        s_path = new std::string(s_dir->write("ahead.rvz", makeWia(s_iso->bytes, o)));
    }
    static void TearDownTestSuite() {
        delete s_path;
        delete s_dir;
        delete s_iso;
    }
    static Iso* s_iso;
    static TempDir* s_dir;
    static std::string* s_path;
};

Iso* ReadAhead::s_iso = nullptr;
TempDir* ReadAhead::s_dir = nullptr;
std::string* ReadAhead::s_path = nullptr;

// Forward reads of every size give the disc's bytes, and the groups after each read are decoded by then: never
// more than 8 MiB of them.
TEST_F(ReadAhead, SequentialReadsAcrossManyGroups) {
    const Bytes& iso = s_iso->bytes;
    for (const uint32_t step : {0x1000u, 0x10000u, kAheadChunk, 0x30000u, 0x400000u}) {
        auto image = openOk(*s_path);
        ASSERT_TRUE(image);
        size_t reads = 0, decodedAhead = 0;
        for (uint64_t at = 0; at < iso.size(); at += step, reads++) {
            const uint32_t n = uint32_t(std::min<uint64_t>(step, iso.size() - at));
            ASSERT_TRUE(readBytes(*image, at, n) == slice(iso, at, n)) << "step " << step << " at " << std::hex << at;
            if (reads % 3 == 1) {
                const disc::AheadView view = disc::aheadView(*image);
                EXPECT_EQ(view.failed, 0u);
                EXPECT_LE(view.done * kAheadChunk, 8u << 20) << "step " << step;
                decodedAhead += view.done;
            }
        }
        EXPECT_GT(decodedAhead, 0u) << "step " << step;
    }
}

// Reads that jump back, far forward or a group on, while the helpers are still at work or once they are done,
// give the disc's bytes; after a jump nothing decoded for the reads before it is kept.
TEST_F(ReadAhead, JumpsWhileReadAheadRuns) {
    const Bytes& iso = s_iso->bytes;
    auto image = openOk(*s_path);
    ASSERT_TRUE(image);
    const auto check = [&](uint64_t at, uint32_t n) {
        EXPECT_TRUE(readBytes(*image, at, n) == slice(iso, at, n)) << std::hex << at << "+" << n;
    };
    struct Step {
        uint64_t at;
        uint32_t len;
        bool wait;  // for the helpers before the next read
    };
    const std::vector<Step> steps = {
        {0x100000, 0x18000, false}, {0x118000, 0x30000, false}, {0x20000, 0x1000, false},   // back at once
        {0x21000, 0x40000, false},  {0x61000, 0x8000, true},     {0x700000, 0x20000, false},  // far forward
        {0x720000, 0x20000, true},  {0x740000 + kAheadChunk, 0x10000, false},                       // one group on
        {0x760000 + kAheadChunk, 0x50000, false},  {0x10, 0x100, false}, {0xB00000, 0x100000, false}};
    for (const Step& s : steps) {
        check(s.at, s.len);
        if (s.wait) disc::aheadView(*image);
    }
    // After a jump, nothing from before it is kept.
    check(0x300000, 0x20000);
    check(0x320000, 0x20000);
    EXPECT_GT(disc::aheadView(*image).done, 0u);
    check(0x80000, 0x20000);
    EXPECT_EQ(disc::aheadView(*image).done, 0u);
}

// Closing the image while its helpers decode ends them and frees what they held (the sanitizer builds see the
// threads and the memory).
TEST_F(ReadAhead, CloseWhileHelpersDecode) {
    for (int i = 0; i < 20; i++) {
        auto image = openOk(*s_path);
        ASSERT_TRUE(image);
        const uint64_t at = uint64_t(i % 5) * 0x200000;
        readBytes(*image, at, 0x8000);
        readBytes(*image, at + 0x8000, uint32_t(i) * 0x1000 + 1);
    }
}

// A damaged group that read-ahead meets fails the read that reaches it, and only that one, whatever the reads'
// size; a read of it again fails again.
TEST(RvzReadAhead, DamagedGroupFailsOnlyTheReadThatReachesIt) {
    TempDir dir;
    constexpr uint32_t kL = 0x8000;
    constexpr uint64_t kBad = 10;
    const Bytes iso = textBytes(40 * kL, 14);
    const Bytes good = makeWia(iso, wia(true, 0, kL));
    const uint64_t groupTable = disc::be64(good.data() + kWiaGroupTable);
    Bytes b = good;
    // Stored text taken for a zstd frame.
    putBe32(b, size_t(groupTable + 12 * kBad + 4), 0x80000000u | 0x100);
    const std::string path = dir.write("damaged.rvz", b);
    for (const uint32_t step : {0x1000u, kL, 0x18000u, 4 * kL}) {
        auto image = openOk(path);
        ASSERT_TRUE(image);
        bool found = false;
        for (uint64_t at = 0; at < iso.size(); at += step) {
            const uint32_t n = uint32_t(std::min<uint64_t>(step, iso.size() - at));
            const bool reaches = at < (kBad + 1) * kL && at + n > kBad * kL;
            bool ok;
            const Bytes got = readBytes(*image, at, n, &ok);
            EXPECT_EQ(ok, !reaches) << "step " << step << " at " << std::hex << at;
            if (ok) {
                EXPECT_TRUE(got == slice(iso, at, n)) << "step " << step << " at " << std::hex << at;
            }
            if (!reaches && at + n <= kBad * kL && disc::aheadView(*image).failed == 1) found = true;
        }
        EXPECT_TRUE(found) << "step " << step << ": read-ahead met the damaged group before the reader";
        bool ok;
        readBytes(*image, kBad * kL + 5, 10, &ok);
        EXPECT_FALSE(ok) << "step " << step << ": read again";
    }
}

}  // namespace
}  // namespace disctest
