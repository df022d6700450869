// Texture replacement on Dawn's null device: the texture file name read and written, content keys computed here
// from XXH64 over the bytes that count, the registry's choice, floor and removal, pack folders written by the
// test (DDS and PNG files, links, hostile files), the workers with their publication order and budgets, and
// lookups racing a reload. Workers are driven through the pause and completion hooks, never by sleeping.
#include "kiln/gx/gx.h"
#include "kiln/texture/dds.h"
#include "kiln/texture/gx_formats.h"
#include "kiln/texture/texture_replacement.h"
#include "tests/kiln/gfx/gfx_fixture.h"
#include "tests/kiln/log_capture.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <png.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace gfx = kiln::gfx;
namespace rep = kiln::gfx::texture_replacement;
using kiln::texture::ReplacementKey;
using kiln::texture::TexturePointerKey;
using kiln::texture::TextureSourceKey;

constexpr uint32_t kWait = 30000;  // a bound on a hang, never a timing assertion

// The log lines sit in a shared list, so the mutex is held for the whole count. Searching
// backwards from position 0 can match only at the start of the message, which makes this a test
// for a prefix; a message with more text behind the prefix still counts.
size_t count_warnings(const std::string& prefix) {
    std::lock_guard lock(kiln_test::log_mutex());
    size_t n = 0;
    for (const auto& l : kiln_test::log_lines()) {
        n += l.level == KILN_LOG_WARNING && l.module == "kiln::texture" && l.message.rfind(prefix, 0) == 0;
    }
    return n;
}

// Missing parent folders are created first, so a test can name a nested path directly. The stream
// is a temporary that closes at the end of its statement, so the bytes have left its buffer before
// the caller goes on to load the folder. An empty span leaves a file of zero bytes.
void write_bytes(const fs::path& path, std::span<const uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The fill value goes into all four channels, alpha included. The width is widened to size_t
// before multiplying, so the byte count does not wrap in 32 bits.
void write_dds(const fs::path& path, uint32_t w, uint32_t h, uint8_t fill = 0x40) {
    const std::vector<uint8_t> rgba(size_t{w} * h * 4, fill);
    const kiln::ByteBuffer file = gfx::dds::encode_rgba8_dds(w, h, rgba);
    write_bytes(path, file.view());
}

// The function returns void because ASSERT_NE needs that. A failed write leaves only this helper,
// and the calling test goes on without the file.
void write_png(const fs::path& path, uint32_t w, uint32_t h) {
    fs::create_directories(path.parent_path());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    const std::vector<uint8_t> rgba(size_t{w} * h * 4, 0x7F);
    // libpng returns nonzero on success. The zero after the pixels is the row stride, which libpng
    // then derives from width and format.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr), 0);
}

// A texture object of this size and format; data, when given, is the texture's bytes.
GXTexObj_ texture_object(uint32_t width, uint32_t height, uint32_t format, const void* data = nullptr) {
    GXTexObj_ obj{};
    // The explicit fields below must decide size and format. All ones in the image word would
    // decode as 1024x1024, so code that read the word instead would miss the expected key.
    obj.image0 = 0xFFFFFFFF;
    obj.data = data;
    obj.width = width;
    obj.height = height;
    obj.format = format;
    return obj;
}

// The content lookup of a registration's own key.
std::optional<rep::ReplacementMatch> look_up(const kiln::texture::ReplacementRegistration& reg) {
    // std::get throws if the registration carries a pointer key, so pass content registrations
    // only. The object has no data; the match rests on the key alone. A lookup is also a request:
    // when a file's image is not loaded yet, it queues the load, and asking again makes it the
    // most recent request.
    const TextureSourceKey key = std::get<TextureSourceKey>(reg.key);
    return rep::find_source_replacement(texture_object(key.width, key.height, key.format), key);
}

// The fixture shares one null-device layer within a suite and gives each test an emptied registry,
// a clean log and its own temporary folder. The streaming fixture below inherits the static setup,
// so the layer is torn down and built again between the two suites.
class Replacement : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_layer = new kiln_test::Layer(KILN_BACKEND_NULL);
        s_layer->up();
    }
    static void TearDownTestSuite() {
        delete s_layer;
        s_layer = nullptr;
    }
    void SetUp() override {
        // Registrations go before the log is cleared, so whatever the shutdown logs cannot count
        // towards the warnings of the next test.
        rep::shutdown();
        // The lowest possible floor hides no priority, which the content lookup test needs for its
        // registration at -5.
        kiln::texture::set_replacement_priority_floor(INT32_MIN);
        kiln_test::clear_log();
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/kiln_replacement_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT may have left the workers paused, so they are
        // released before the shutdown. The folder is deleted last and still exists while the
        // shutdown runs.
        rep::testing::set_workers_paused(false);
        rep::shutdown();
        fs::remove_all(m_dir);
    }
    // Runs every queued job and publishes what finished.
    rep::StreamingFrameStats drain() {
        // Finished images become visible to lookups only through process_streaming, so the wait
        // has to come first. This is an EXPECT because the function returns a value, which rules
        // out ASSERT. Call it with the workers released.
        EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
        return rep::process_streaming();
    }

    static kiln_test::Layer* s_layer;
    fs::path m_dir;
};
kiln_test::Layer* Replacement::s_layer = nullptr;

// --- Names and keys -------------------------------------------------------------------------------------------

TEST(ReplacementName, ReadsTheGrammar) {
    // An empty key means that the reader must refuse the name.
    struct Case {
        const char* name;
        std::optional<TextureSourceKey> key;
    };
    // A "$" in the place of a hash reads as one of these two values, the first for the texture and
    // the second for the palette.
    const uint64_t any = kiln::texture::kAnyTextureHash, anyPal = kiln::texture::kAnyPaletteHash;
    // A second hash field marks a paletted key, and "_m" and "_arb" leave no trace in the key. The
    // prefix is case sensitive, the extension is not. Hashes may have fewer than 16 digits, and
    // longer ones keep the low 64 bits: 112233445566778899aa becomes 0x33445566778899aa. Sizes are
    // stricter, as a width of 99999999999 does not fit 32 bits and refuses the whole name. "_arb"
    // after a palette hash is refused as well.
    const Case cases[] = {
        {"tex1_128x64_m_00ff00ff00ff00ff_5.dds", TextureSourceKey{0x00ff00ff00ff00ff, 0, 128, 64, 5, false}},
        {"tex1_32x32_1122334455667788_99AABBCCDDEEFF00_9.PNG",
         TextureSourceKey{0x1122334455667788, 0x99AABBCCDDEEFF00, 32, 32, 9, true}},
        {"tex1_64x64_$_6.png", TextureSourceKey{any, 0, 64, 64, 6, false}},
        {"tex1_64x64_0123456789abcdef_$_9.dds", TextureSourceKey{0x0123456789abcdef, anyPal, 64, 64, 9, true}},
        {"tex1_8x8_abc_6_arb.dds", TextureSourceKey{0xabc, 0, 8, 8, 6, false}},
        {"tex1_8x8_112233445566778899aa_6.dds", TextureSourceKey{0x33445566778899aa, 0, 8, 8, 6, false}},
        {"tex1_8x8_$_$_9.dds", TextureSourceKey{any, anyPal, 8, 8, 9, true}},
        {"TEX1_8x8_abc_6.dds", std::nullopt},
        {"tex1_8x8_abc_6.jpeg", std::nullopt},
        {"tex1_8x8_abc_6.dds.bak", std::nullopt},
        {"tex1_8x_abc_6.dds", std::nullopt},
        {"tex1_8x8_abcg_6.dds", std::nullopt},
        {"tex1_8x8_abc_def_6_arb.dds", std::nullopt},
        {"tex1_8x8_abc_6x.dds", std::nullopt},
        {"tex1_8x8_abc_.dds", std::nullopt},
        {"tex1_8x8_6.dds", std::nullopt},
        {"tex1_8x8_m_abc_1_2_3.dds", std::nullopt},
        {"tex1_99999999999x8_abc_6.dds", std::nullopt},
        {".dds", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kiln::texture::parse_replacement_filename(c.name), c.key) << c.name;
}

TEST(ReplacementName, WriterAndReaderAgree) {
    // These rows pin the exact text: hashes are padded to 16 lower-case digits, and the palette
    // hash appears only for a paletted key. The round trip below could not notice if writer and
    // reader both changed in the same way.
    const struct {
        TextureSourceKey key;
        const char* name;
    } table[] = {
        {{0x00000000000000ab, 0, 8, 4, 14, false}, "tex1_8x4_00000000000000ab_14.dds"},
        {{0x1, 0xfedcba9876543210, 16, 16, 9, true}, "tex1_16x16_0000000000000001_fedcba9876543210_9.dds"},
    };
    for (const auto& row : table) EXPECT_EQ(rep::build_texture_replacement_name(row.key), row.name);
    // A fixed seed gives the same 200 keys on each run, so a failure can be repeated.
    std::mt19937_64 random(43);
    for (int i = 0; i < 200; ++i) {
        // The modulo keeps the hash below the palette wildcard value, so it cannot equal it. Sizes
        // run from 1 to 1024 and formats from 0 to 79. Braced initialisers are evaluated left to
        // right, which keeps the draws in a fixed order.
        TextureSourceKey key{random() % (kiln::texture::kAnyPaletteHash), 0, uint32_t(random() % 1024 + 1),
                             uint32_t(random() % 1024 + 1), uint32_t(random() % 80), (random() & 1) != 0};
        // Without a palette the hash has to stay 0, because the name has no field for it and the
        // key read back would differ.
        if (key.hasPalette) key.tlutHash = random() % kiln::texture::kAnyPaletteHash;
        EXPECT_EQ(kiln::texture::parse_replacement_filename(rep::build_texture_replacement_name(key)), key);
    }
    EXPECT_EQ(rep::format_source_key_for_log({kiln::texture::kAnyTextureHash, 0x2a, 4, 4, 9, true}),
              "4x4 tex=$ tlut=000000000000002a fmt=9");
}

TEST(ReplacementKey, ContentKeyHashesOnlyTheUsedPaletteRange) {
    // Addresses below 0x10000 count as no data, as checked further down. Starting 0x10000 bytes
    // into the buffer puts the texture above that bound wherever the allocation lands.
    std::vector<uint8_t> image(0x20000);
    uint8_t* data = image.data() + 0x10000;  // the vector sits far above 0x10000
    // C8 8x4 is one 32-byte block; indices 16..31.
    for (int i = 0; i < 32; ++i) data[i] = uint8_t(16 + i % 16);
    // 64 bytes make 32 entries of two bytes. Multiples of 7 do not repeat within 64 steps modulo
    // 256, so the two halves hold different bytes and hashing the wrong half would show.
    std::vector<uint8_t> palette(64);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(i * 7);
    GXTexObj_ obj = texture_object(8, 4, GX_TF_C8, data);
    GXTlutObj_ tlut{};
    tlut.data = palette.data();
    tlut.entries = 32;
    const TextureSourceKey key = rep::build_source_key(obj, tlut);
    // The lowest index used is 16 and the highest is 31. At two bytes an entry the hashed range
    // starts at byte 32 and is 32 bytes long, so the first 16 entries have no part in the key.
    EXPECT_EQ(key, (TextureSourceKey{XXH64(data, 32, 0), XXH64(palette.data() + 32, 32, 0), 8, 4, GX_TF_C8, true}));
    // With 16 entries the palette ends at index 15 while the texels use 16 to 31. The palette hash
    // becomes 0 instead of covering bytes past the declared end.
    tlut.entries = 16;
    EXPECT_EQ(rep::build_source_key(obj, tlut).tlutHash, 0u);
    obj.data = reinterpret_cast<const void*>(uintptr_t{0x8000});  // below 0x10000: no data
    EXPECT_EQ(rep::build_source_key(obj, tlut).hash, 0u);
    // Size and format from the image word.
    obj.data = data;
    // Zero sizes, together with a format of all ones below, leave these fields without a usable
    // value, so the key has to be built from image0.
    obj.width = obj.height = 0;
    obj.format = 0xFFFFFFFF;
    // Width and height are stored minus one in ten bits each, with the format from bit 20 up: 7
    // gives width 8 and 3 gives height 4.
    obj.image0 = (7u) | (3u << 10) | (uint32_t{GX_TF_I8} << 20);
    EXPECT_EQ(rep::build_source_key(obj), (TextureSourceKey{XXH64(data, 32, 0), 0, 8, 4, GX_TF_I8, false}));
}

// --- Registry and lookup ----------------------------------------------------------------------------------------

TEST_F(Replacement, PriorityThenLaterRegistrationWinsAndTheFloorHides) {
    // Static storage keeps the pixels and the key address alive beyond the test body, up to the
    // shutdown in TearDown.
    static const std::vector<uint8_t> bytes(16 * 16 * 4, 1);
    // Only the address of this byte matters: a pointer key matches an object whose data pointer is
    // equal to it, and no texel is read from there.
    static uint8_t address[1];
    const ReplacementKey key = TexturePointerKey{reinterpret_cast<uintptr_t>(address)};
    const kiln::texture::RawTextureReplacement raw{bytes.data(), bytes.size(), 16, 16, 1, GX_TF_RGBA8_PC, "p"};
    const auto low = kiln::texture::register_replacement(key, raw, {5});
    const auto high = kiln::texture::register_replacement(key, raw, {10});
    const auto later = kiln::texture::register_replacement(key, raw, {10});
    GXTexObj_ obj{};
    obj.data = address;
    // Zero stands for no match, which is unambiguous because a successful registration has a
    // nonzero id.
    auto pick = [&] {
        auto m = rep::find_pointer_replacement(obj);
        return m ? m->id : 0;
    };
    EXPECT_EQ(pick(), later.id);
    // An image given in memory has its texture on the first lookup, with no worker and no
    // process_streaming call in between.
    const auto texture = rep::find_pointer_replacement(obj)->texture;
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->isReplacement, 1);
    // Both priorities, 5 and 10, lie below 11, so nothing is chosen. The floor hides registrations
    // without removing them, as the next lines show by lowering it again.
    kiln::texture::set_replacement_priority_floor(11);
    EXPECT_EQ(pick(), 0u);
    kiln::texture::set_replacement_priority_floor(0);
    EXPECT_EQ(rep::find_pointer_replacement(obj)->texture, texture);  // still cached, nothing rebuilt
    kiln::texture::unregister_replacement(later);
    kiln::texture::unregister_replacement(later);  // stale: nothing
    // Removing the winner uncovers the next in line, here the earlier registration at priority 10,
    // and after that the one at 5.
    EXPECT_EQ(pick(), high.id);
    kiln::texture::unregister_replacements(std::vector{high});
    EXPECT_EQ(pick(), low.id);
    // Removal by key takes whatever is still registered under it, in this case the one at priority
    // 5.
    kiln::texture::unregister_replacements(key);
    EXPECT_EQ(pick(), 0u);
    EXPECT_GT(later.id, low.id);
}

TEST_F(Replacement, ShortOrEmptyInMemoryImagesAreRefused) {
    // 16x16 at four bytes a pixel is 1024 bytes, the size that the rows below vary around.
    static const std::vector<uint8_t> bytes(16 * 16 * 4);
    static uint8_t address[1];
    const ReplacementKey key = TexturePointerKey{reinterpret_cast<uintptr_t>(address)};
    // The claimed size is tested against the whole chain of levels. Two levels need 1024 + 8 * 8 *
    // 4 = 1280 bytes, so the row with 1024 bytes and two levels is refused. Zero levels, zero
    // bytes and a zero width are refused as well.
    const struct {
        uint64_t size;
        uint32_t width, height, mips;
        bool accepted;
    } table[] = {
        {bytes.size(), 16, 16, 1, true},
        {bytes.size() - 1, 16, 16, 1, false},  // one byte short: would be read past its end
        {bytes.size(), 16, 16, 2, false},      // a second level needs more
        {bytes.size(), 16, 16, 0, false},
        {0, 16, 16, 1, false},
        {bytes.size(), 0, 16, 1, false},
    };
    for (const auto& row : table) {
        const auto reg = kiln::texture::register_replacement(
            key, {bytes.data(), row.size, row.width, row.height, row.mips, GX_TF_RGBA8_PC, "short"}, {});
        // A refused registration reports itself through id 0, so callers have to test the id
        // before relying on it.
        EXPECT_EQ(reg.id != 0, row.accepted) << row.size << " " << row.mips;
    }
    // A null address is no usable key, even with an image that is large enough.
    EXPECT_EQ(kiln::texture::register_replacement(TexturePointerKey{0}, {bytes.data(), bytes.size(), 16, 16, 1, 70, ""},
                                                  {})
                  .id,
              0u);
}

TEST_F(Replacement, ContentLookupFallsBackToWildcards) {
    // Each texel is 3, so just palette entry 3 is in use. The hash expected below therefore covers
    // the two bytes at offset 6.
    static std::vector<uint8_t> image(0x20000, 3);
    static const std::vector<uint8_t> rgba(8 * 8 * 4, 9);
    std::vector<uint8_t> palette(512, 1);
    // This form of build_source_key takes no palette argument; it finds the palette through the
    // object's tlut number in the global GX state, so slot 2 is filled here.
    auto& slot = kiln::gx::g_gxState.tluts[2];
    slot.data = palette.data();
    slot.entries = 256;
    GXTexObj_ obj = texture_object(8, 4, GX_TF_C8, image.data() + 0x10000);
    obj.tlut = 2;
    const TextureSourceKey exact = rep::build_source_key(obj);
    EXPECT_EQ(exact.tlutHash, XXH64(palette.data() + 6, 2, 0));
    // Each wildcard key leaves one half open and keeps the other half exact, so both of them match
    // the object.
    TextureSourceKey anyPalette = exact, anyTexture = exact;
    anyPalette.tlutHash = kiln::texture::kAnyPaletteHash;
    anyTexture.hash = kiln::texture::kAnyTextureHash;
    const kiln::texture::RawTextureReplacement raw{rgba.data(), rgba.size(), 8, 8, 1, GX_TF_RGBA8_PC, ""};
    // With no content key registered there is nothing to compare with, so callers can skip hashing
    // the texture.
    EXPECT_FALSE(rep::should_build_source_key());
    EXPECT_FALSE(rep::has_replacement(obj));
    // Registration goes from the loosest key to the tightest, and each new one has to take over.
    // The lookup prefers the exact key, then any palette, then any texture.
    const auto byTexture = kiln::texture::register_replacement(anyTexture, raw, {});
    EXPECT_TRUE(rep::should_build_source_key());
    EXPECT_TRUE(rep::has_replacement(obj));
    EXPECT_EQ(rep::find_source_replacement(obj, exact)->id, byTexture.id);
    const auto byPalette = kiln::texture::register_replacement(anyPalette, raw, {});
    EXPECT_EQ(rep::find_source_replacement(obj, exact)->id, byPalette.id);
    // A priority of -5 does not keep the exact key from winning over the wildcards, so how closely
    // a key fits is decided first.
    const auto byExact = kiln::texture::register_replacement(exact, raw, {-5});
    EXPECT_EQ(rep::find_source_replacement(obj, exact)->id, byExact.id);
    kiln::texture::clear_replacements();
    EXPECT_FALSE(rep::find_source_replacement(obj, exact));
    // The slot is global and points into a vector that dies with this test, so it is cleared
    // before a later test could read through it.
    slot = {};
}

TEST_F(Replacement, EvictionTellsTheGxSideInLeastRecentlyUsedOrder) {
    static const std::vector<uint8_t> rgba(16 * 16 * 4, 2);
    static uint8_t addresses[3];
    // The budget holds exactly two of the three images, 2 * 1024 bytes, so the third lookup has to
    // push one out.
    rep::testing::set_cache_budget(2 * rgba.size());
    std::vector<uint64_t> ids;
    GXTexObj_ obj{};
    for (uint8_t& a : addresses) {
        ids.push_back(kiln::texture::register_replacement(TexturePointerKey{reinterpret_cast<uintptr_t>(&a)},
                                                          {rgba.data(), rgba.size(), 16, 16, 1, 70, ""}, {})
                          .id);
    }
    obj.data = &addresses[0];
    const auto first = rep::find_pointer_replacement(obj)->texture;
    obj.data = &addresses[1];
    rep::find_pointer_replacement(obj);
    obj.data = &addresses[0];
    EXPECT_EQ(rep::find_pointer_replacement(obj)->texture, first);  // touched: now the most recent
    obj.data = &addresses[2];
    rep::find_pointer_replacement(obj);  // evicts the second
    // The total stays at two images after three lookups, which shows that the eviction took place
    // and that the cost of an image is its pixel bytes.
    EXPECT_EQ(rep::testing::cache_bytes(), 2 * rgba.size());
    obj.data = &addresses[0];
    EXPECT_EQ(rep::find_pointer_replacement(obj)->texture, first);
    // The budget is raised to 4 GiB so that the tiny one does not stay in force after this test.
    rep::testing::set_cache_budget(0x100000000);
}

TEST_F(Replacement, AMissingKeyIsReportedAndDumpedOnce) {
    static const std::vector<uint8_t> rgba(4 * 4 * 4, 1);
    // Twenty keys share the size of the missing texture and differ in hash. The report lists eight
    // of them and sums up the other 20 - 8 = 12 in one line.
    for (uint64_t i = 0; i < 20; ++i) {
        kiln::texture::register_replacement(TextureSourceKey{i + 1, 0, 8, 4, GX_TF_I8, false},
                                            {rgba.data(), rgba.size(), 4, 4, 1, GX_TF_RGBA8_PC, ""}, {});
    }
    // The hash is the same as for the first key but the width is 16, so this one must not count as
    // a candidate. If it did, the omitted number would be 13.
    kiln::texture::register_replacement(TextureSourceKey{1, 0, 16, 4, GX_TF_I8, false},  // other width
                                        {rgba.data(), rgba.size(), 4, 4, 1, GX_TF_RGBA8_PC, ""}, {});
    static std::vector<uint8_t> image(0x20000, 0x9C);
    GXTexObj_ obj = texture_object(8, 4, GX_TF_I8, image.data() + 0x10000);
    const TextureSourceKey key = rep::build_source_key(obj);
    // The flag is on just around the two lookups and is off again before the assertions, so a
    // failed ASSERT cannot leave dumping enabled for later tests.
    kiln::g_config.enableTextureDumping = true;
    EXPECT_FALSE(rep::find_source_replacement(obj, key));
    EXPECT_FALSE(rep::find_source_replacement(obj, key));  // reported once
    kiln::g_config.enableTextureDumping = false;
    EXPECT_EQ(count_warnings("texture_replacement: missing runtime key " + rep::format_source_key_for_log(key)), 1u);
    EXPECT_EQ(count_warnings("texture_replacement: candidate (same dimensions)"), 8u);
    EXPECT_EQ(count_warnings("texture_replacement: omitted 12 additional candidate(s) for missing key 8x4 tex="), 1u);
    // The dump is the base level as RGBA8: I8 0x9C is grey 0x9C with alpha 0x9C.
    const fs::path dump = fs::path(kiln::g_config.cachePath) / "texture_dumps" / rep::build_texture_replacement_name(key);
    const auto read = gfx::dds::load_dds_file(dump);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->width, 8u);
    EXPECT_EQ(read->data.view()[0], 0x9C);
    EXPECT_EQ(read->data.view()[3], 0x9C);
    // The dump lies under the cache path, which TearDown does not clear, so it is deleted here.
    fs::remove(dump);
}

TEST_F(Replacement, AnImageBeyondTheLargestTextureIsRefusedWithAMessage) {
    // Twice the device limit in width and one pixel in height exceeds the limit with little
    // memory. The limit is asked of the running device, so the pixel vector is sized at run time.
    const uint32_t wide = gfx::max_texture_dimension() * 2;
    static std::vector<uint8_t> rgba;
    rgba.assign(size_t{wide} * 4, 1);
    static uint8_t address[1];
    GXTexObj_ obj{};
    obj.data = address;
    const auto reg = kiln::texture::register_replacement(TexturePointerKey{reinterpret_cast<uintptr_t>(address)},
                                                         {rgba.data(), rgba.size(), wide, 1, 1, 70, "wide"}, {});
    // Registration tests the byte count but not the device limit; the refusal comes at the first
    // lookup.
    ASSERT_NE(reg.id, 0u);
    const auto match = rep::find_pointer_replacement(obj);
    // The match exists while its texture is null, so callers have to test both before drawing with
    // it.
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->texture);
    EXPECT_EQ(count_warnings("texture_replacement: failed to load texture wide because " + std::to_string(wide) +
                             "x1 exceeds the largest texture"),
              1u);
    EXPECT_FALSE(rep::find_pointer_replacement(obj)->texture);  // failed: not tried again
    EXPECT_EQ(count_warnings("texture_replacement: failed to load texture wide"), 1u);
}

// --- Pack folders -------------------------------------------------------------------------------------------------

TEST_F(Replacement, PackOrderDecidesWhichFileServesAKey) {
    const std::string name = "tex1_8x8_0123456789abcdef_6";
    // The same key sits in A, b and c, and the report further down has to name A. The later copies
    // also cover the PNG reader and the upper-case extension.
    write_dds(m_dir / "A" / (name + ".dds"), 8, 8);
    write_png(m_dir / "b" / (name + ".png"), 8, 8);
    write_dds(m_dir / "c" / (name + ".DDS"), 8, 8);  // same key again, later in order
    // One key lies both in the root and in a subfolder; the path expected below is the one in the
    // subfolder.
    write_dds(m_dir / "tex1_8x8_0000000000000001_6.dds", 8, 8);
    write_dds(m_dir / "sub" / "tex1_8x8_0000000000000001_6.dds", 8, 8);
    // Two files in one folder share a key and differ in extension. The report is checked down to
    // the full file name, because the folder would not tell them apart.
    write_dds(m_dir / "x" / "tex1_8x8_0000000000000002_6.DDS", 8, 8);
    write_png(m_dir / "x" / "tex1_8x8_0000000000000002_6.png", 8, 8);
    // A file holding a separate mip level belongs to its base image and does not get a
    // registration of its own.
    write_dds(m_dir / "tex1_8x8_0123456789abcdef_6_mip1.dds", 4, 4);
    write_dds(m_dir / "texture_dumps" / "tex1_8x8_0000000000000003_6.dds", 8, 8);
    write_dds(m_dir / "readme.txt", 8, 8);
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    // The tree holds four different keys, 0123456789abcdef and 1 to 3, and each gets one
    // registration however many files carry it.
    ASSERT_EQ(group.registrations.size(), 4u);
    std::vector<std::string> paths;
    for (const auto& reg : group.registrations) {
        const TextureSourceKey key = std::get<TextureSourceKey>(reg.key);
        paths.push_back(rep::build_texture_replacement_name(key));
    }
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_INFO, "kiln::texture", "Loaded 4 texture replacement registrations"));
    // Which file won is seen in the candidate report of a missing key with the same width.
    kiln::g_config.enableTextureDumping = true;
    static std::vector<uint8_t> image(0x20000, 5);
    GXTexObj_ obj = texture_object(8, 8, 6, image.data() + 0x10000);
    EXPECT_FALSE(rep::find_source_replacement(obj, rep::build_source_key(obj)));
    kiln::g_config.enableTextureDumping = false;
    EXPECT_EQ(count_warnings("texture_replacement: missing runtime key"), 1u);
    EXPECT_EQ(count_warnings("texture_replacement: candidate (same dimensions)"), 4u);
    const std::string root = m_dir.string();
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::texture",
                                         "texture_replacement: candidate (same dimensions) 8x8 tex=0123456789abcdef fmt=6 path=" +
                                             root + "/A/"));
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::texture",
                                         "texture_replacement: candidate (same dimensions) 8x8 tex=0000000000000001 fmt=6 path=" +
                                             root + "/sub/"));
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::texture",
                                         "texture_replacement: candidate (same dimensions) 8x8 tex=0000000000000002 fmt=6 path=" +
                                             root + "/x/tex1_8x8_0000000000000002_6.DDS"));
    EXPECT_TRUE(fs::exists(fs::path(kiln::g_config.cachePath) / "texture_dumps" /
                           rep::build_texture_replacement_name(rep::build_source_key(obj))));
    // Once the group is gone no content key is left, so hashing can be skipped again.
    kiln::texture::unregister_replacements(group);
    EXPECT_FALSE(rep::should_build_source_key());
}

TEST_F(Replacement, DepthIsBoundedAndLinksNeverLeadOutOrRoundInCircles) {
    // The first file lies 64 folders down and is still found; the second lies one folder deeper
    // and is not.
    fs::path deep = m_dir;
    for (int i = 0; i < 64; ++i) deep /= "d";
    write_dds(deep / "tex1_8x8_0000000000000001_6.dds", 8, 8);
    write_dds(deep / "d" / "tex1_8x8_0000000000000002_6.dds", 8, 8);
    // Two links back to the same folder would double the paths at each level if they were
    // followed, and the link to the root directory would walk the whole machine.
    fs::create_directory_symlink(".", m_dir / "self");
    fs::create_directory_symlink(".", m_dir / "again");
    fs::create_directory_symlink("/", m_dir / "root");
    // The sibling folder's path begins with the full text of m_dir. A check that compared plain
    // string prefixes would take it for a path inside the pack, so this name also covers that
    // mistake.
    fs::path outside = m_dir.string() + "_outside";
    write_dds(outside / "tex1_8x8_0000000000000003_6.dds", 8, 8);
    fs::create_symlink(outside / "tex1_8x8_0000000000000003_6.dds", m_dir / "tex1_8x8_0000000000000003_6.dds");
    write_dds(m_dir / "in" / "tex1_8x8_0000000000000004_6.dds", 8, 8);
    // The target stays inside the pack, so the link is accepted. Its key comes from the link's own
    // name, 5, while the target registers separately as 4.
    fs::create_symlink(m_dir / "in" / "tex1_8x8_0000000000000004_6.dds", m_dir / "tex1_8x8_0000000000000005_6.dds");
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    std::vector<uint64_t> hashes;
    for (const auto& reg : group.registrations) hashes.push_back(std::get<TextureSourceKey>(reg.key).hash);
    // The order of the walk is not under test here, so the hashes are sorted before the
    // comparison.
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<uint64_t>{1, 4, 5}));
    // This folder lies beside m_dir, where TearDown does not reach it.
    fs::remove_all(outside);
}

TEST_F(Replacement, HostilePackFilesAreSkippedWithOneWarningEach) {
    const std::vector<uint8_t> empty;
    std::vector<uint8_t> truncated(200, 0);
    {
        const std::vector<uint8_t> rgba(16 * 16 * 4, 1);
        const kiln::ByteBuffer whole = gfx::dds::encode_rgba8_dds(16, 16, rgba);
        // Half of a whole file keeps the start of the header, which promises 16x16 pixels, while
        // too few bytes follow to fill them.
        truncated.assign(whole.data(), whole.data() + whole.size() / 2);
    }
    std::vector<uint8_t> garbage(300);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37);
    // It starts like a PNG and then ends, so a reader that judges by the first bytes accepts it
    // and has to fail later, in decoding.
    const std::vector<uint8_t> pngHeader{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13};
    write_bytes(m_dir / "tex1_16x16_0000000000000001_6.dds", empty);
    write_bytes(m_dir / "tex1_16x16_0000000000000002_6.dds", truncated);
    write_bytes(m_dir / "tex1_16x16_0000000000000003_6.png", garbage);
    write_bytes(m_dir / "tex1_16x16_0000000000000004_6.png", pngHeader);
    write_bytes(m_dir / "tex1_16x16_zz_6.dds", garbage);  // no key: ignored
    write_dds(m_dir / "tex1_16x16_0000000000000005_6.dds", 16, 16);
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    // Loading a folder registers by name alone. Damaged contents show up only when a worker reads
    // the file, so all five parseable names count.
    ASSERT_EQ(group.registrations.size(), 5u);
    // DDS files are read for thumbnails as soon as they are registered. Waiting here lets those
    // jobs finish before the prefetch adds its own.
    EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
    kiln::texture::prefetch_replacements(1 << 20);
    EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
    const auto status = kiln::texture::prefetch_status();
    // Failed images count as done too; otherwise a progress display would never reach its total.
    EXPECT_EQ(status.done, status.total);
    // Just the fifth file decodes, so the total is its 1024 bytes.
    EXPECT_EQ(status.bytes, 16u * 16 * 4);
    EXPECT_EQ(count_warnings("texture_replacement: failed to load texture"), 4u);
    for (int i = 1; i <= 4; ++i) {
        // The prefix stops before the extension, so one format string serves the DDS and the PNG
        // names. One warning a file also means that a file read for its thumbnail and again for
        // the prefetch is reported once.
        EXPECT_EQ(count_warnings("texture_replacement: failed to load texture " +
                                 (m_dir / fmt::format("tex1_16x16_000000000000000{}_6.", i)).string()),
                  1u)
            << i;
    }
}

TEST_F(Replacement, SeparateLevelFilesJoinOnlyWhenTheyFillTheChain) {
    write_dds(m_dir / "tex1_8x8_0000000000000001_6.dds", 8, 8);
    write_dds(m_dir / "tex1_8x8_0000000000000001_6_mip1.dds", 4, 4);
    write_dds(m_dir / "tex1_8x8_0000000000000001_6_mip2.dds", 3, 2);  // wrong size: stops at level 2
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    ASSERT_EQ(group.registrations.size(), 1u);
    kiln::texture::prefetch_replacements(1 << 20);
    EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
    // The base level has 256 bytes and level 1 has 64, together 320. The 3x2 file adds nothing
    // because level 2 of an 8x8 image has to be 2x2.
    EXPECT_EQ(kiln::texture::prefetch_status().bytes, (8u * 8 + 4 * 4) * 4);
    EXPECT_EQ(count_warnings("texture_replacement: expected 2x2 for mip"), 1u);
}

// --- Workers, streaming and budgets --------------------------------------------------------------------------

struct PackImage {
    // The hash becomes part of the file name and is how a registration is found again; the side is
    // the width and height in pixels.
    uint64_t hash;
    uint32_t side;
};

// Tests of the worker queue build on this helper. They pause the workers before calling it, so
// requests pile up in a known order, and then release them and wait for completions.
class Streaming : public Replacement {
protected:
    // Registers PNG files (no thumbnails) and looks each up once, in the given order, so each asks for its image.
    std::vector<kiln::texture::ReplacementRegistration> request(const std::vector<PackImage>& images) {
        for (const PackImage& p : images) {
            write_png(m_dir / fmt::format("tex1_{0}x{0}_{1:016x}_6.png", p.side, p.hash), p.side, p.side);
        }
        // Other pack files already in the folder are registered as well, but only the requested
        // images are returned.
        const auto group = kiln::texture::load_replacement_directory(m_dir, {});
        std::vector<kiln::texture::ReplacementRegistration> regs;
        // The group comes in the order of the folder walk, so the registrations are put back into
        // the caller's order, which is what decides request order. Hashes within one call should
        // differ, or a registration would be returned twice.
        for (const PackImage& p : images) {
            for (const auto& reg : group.registrations) {
                if (std::get<TextureSourceKey>(reg.key).hash == p.hash) regs.push_back(reg);
            }
        }
        // The result is dropped on purpose: the lookup is made to queue the load.
        for (const auto& reg : regs) look_up(reg);
        return regs;
    }
};

TEST_F(Streaming, TheMostRecentlyRequestedImageIsPublishedFirst) {
    rep::testing::set_worker_count(1);
    // Pausing comes before the requests, so no image can finish until all the requests have been
    // made in order.
    rep::testing::set_workers_paused(true);
    // 1024x1024 RGBA8 is 4 MiB an image: two fit the frame's 12 MiB after the first, the fourth waits.
    auto regs = request({{0xA, 1024}, {0xB, 1024}, {0xC, 1024}, {0xD, 1024}});
    ASSERT_EQ(regs.size(), 4u);
    EXPECT_FALSE(look_up(regs[0])->texture);  // still loading; A is asked again: now after D
    // From oldest to newest the requests now run C, D, A, B.
    look_up(regs[1]);                          // and B after A
    rep::testing::set_workers_paused(false);
    // All four have to be complete before publishing. Otherwise the result would depend on which
    // image finished first instead of which was asked for last.
    for (const auto& reg : regs) ASSERT_TRUE(rep::testing::wait_for_completions(reg.id, 1, kWait));
    const auto first = rep::process_streaming();
    EXPECT_EQ(first.published, 3u);
    // Three images of 4 MiB fill the 12 MiB of the frame exactly, and a total equal to the budget
    // is still allowed.
    EXPECT_EQ(first.publishedBytes, 3u * 4 * 1024 * 1024);
    EXPECT_EQ(first.pending, 1u);
    // Published B, A, D; C, the oldest request, waits for the next frame.
    EXPECT_TRUE(look_up(regs[0])->texture);
    EXPECT_TRUE(look_up(regs[1])->texture);
    EXPECT_FALSE(look_up(regs[2])->texture);
    EXPECT_TRUE(look_up(regs[3])->texture);
    const auto second = rep::process_streaming();
    // The new frame starts with a fresh budget, so the image left over goes out without being
    // loaded again.
    EXPECT_EQ(second.published, 1u);
    EXPECT_EQ(second.pending, 0u);
    EXPECT_EQ(look_up(regs[2])->texture->size.width, 1024u);
}

TEST_F(Streaming, FrameUploadBudget) {
    const struct {
        std::vector<uint32_t> sides;  // RGBA8 squares, requested in this order
        uint64_t publishedFirstFrame;
    } table[] = {
        {{2560}, 1},              // 25 MiB alone: the first of a frame always goes
        {{2560, 64}, 1},          // then nothing more that frame
        {{64, 1024, 1024}, 3},    // 16 KiB + 8 MiB fits
        {{1024, 1024, 1024, 64}, 3},  // exactly 12 MiB, then the small one waits
        {{1000}, 1},
    };
    for (const auto& row : table) {
        // The rows reuse hashes from 1 upwards, so registrations and files of the previous row
        // have to go first.
        rep::shutdown();
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        std::vector<PackImage> images;
        for (size_t i = 0; i < row.sides.size(); ++i) images.push_back({i + 1, row.sides[i]});
        rep::testing::set_workers_paused(true);
        auto regs = request(images);
        rep::testing::set_workers_paused(false);
        // Publishing before each image is complete would make the counts depend on worker speed.
        for (const auto& reg : regs) ASSERT_TRUE(rep::testing::wait_for_completions(reg.id, 1, kWait));
        const auto stats = rep::process_streaming();
        // The budget is judged by the count alone; which of the images was held back is not
        // checked.
        EXPECT_EQ(stats.published, row.publishedFirstFrame) << row.sides.size();
        EXPECT_EQ(stats.pending, row.sides.size() - row.publishedFirstFrame);
        // No row leaves more than one image behind, so a second frame is enough to empty the
        // queue.
        EXPECT_EQ(rep::process_streaming().published, row.sides.size() - row.publishedFirstFrame);
    }
}

TEST_F(Streaming, RemovedWhileLoadingIsDroppedAndFailuresAreNotAskedAgain) {
    rep::testing::set_workers_paused(true);
    // The damaged file is written before the request, so it lies in the folder for both loads. It
    // is not in the list given to request, so nothing asks for it yet.
    write_bytes(m_dir / "tex1_8x8_00000000000000ff_6.png", std::vector<uint8_t>(10, 1));
    auto regs = request({{0xA, 8}});
    const auto broken = kiln::texture::load_replacement_directory(m_dir, {1});
    ASSERT_EQ(regs.size(), 1u);
    // The job is still queued because the workers are paused. Its result has to be dropped once it
    // runs, since the registration it belongs to is gone.
    kiln::texture::unregister_replacement(regs[0]);
    rep::testing::set_workers_paused(false);
    auto stats = drain();
    EXPECT_EQ(stats.published, 0u);
    EXPECT_EQ(stats.pending, 0u);
    // The broken image fails once, lands in the failed set, and is never read again.
    kiln_test::clear_log();
    // The second load registered both files again, so the damaged one is picked out by its hash.
    const auto reg = std::find_if(broken.registrations.begin(), broken.registrations.end(),
                                  [](const auto& r) { return std::get<TextureSourceKey>(r.key).hash == 0xff; });
    ASSERT_NE(reg, broken.registrations.end());
    look_up(*reg);
    stats = drain();
    EXPECT_EQ(stats.published, 0u);
    EXPECT_EQ(count_warnings("texture_replacement: failed to load texture"), 1u);
    // This lookup finds no texture and must not queue another read. The next drain and the
    // unchanged warning count confirm it.
    EXPECT_FALSE(look_up(*reg)->texture);
    EXPECT_EQ(drain().pending, 0u);
    EXPECT_EQ(count_warnings("texture_replacement: failed to load texture"), 1u);
}

TEST_F(Streaming, ThumbnailsOfSmallDdsFilesAreTheWholeTexture) {
    write_dds(m_dir / "tex1_32x32_0000000000000001_6.dds", 32, 32);
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    // Nothing has looked the texture up yet: the completion comes from the thumbnail job that
    // registering a DDS file starts.
    ASSERT_TRUE(rep::testing::wait_for_completions(group.registrations[0].id, 1, kWait));
    rep::process_streaming();
    const auto match = look_up(group.registrations[0]);
    ASSERT_TRUE(match && match->texture);
    // A 32x32 image is small enough for the thumbnail to hold it in full, so the lookup has no
    // larger version to request.
    EXPECT_EQ(match->texture->size.width, 32u);
    EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
    EXPECT_EQ(rep::process_streaming().pending, 0u);  // nothing more was asked for
}

// An RGBA8 DDS with its whole mip chain in one file.
void write_mipmapped_dds(const fs::path& path, uint32_t side) {
    // The level bytes are built first and then put behind a header borrowed from the single-level
    // encoder, which is patched to announce the chain.
    std::vector<uint8_t> levels;
    uint32_t count = 0;
    // Halving ends after side 1, when the integer division gives 0. A side of 128 gives eight
    // levels, and each is filled with its own level number.
    for (uint32_t s = side; s >= 1; s /= 2, ++count) levels.insert(levels.end(), size_t{s} * s * 4, uint8_t(count));
    kiln::ByteBuffer base = gfx::dds::encode_rgba8_dds(side, side, std::span(levels).first(size_t{side} * side * 4));
    // Just the header is kept from the encoded file; the pixels come from the level list appended
    // at the end.
    std::vector<uint8_t> file(base.data(), base.data() + gfx::dds::kHeaderBytes);
    // Offsets count from the start of the file. The value is copied in host byte order, which
    // suits DDS on a little-endian machine, and memcpy avoids any need for alignment.
    auto put = [&](size_t offset, uint32_t value) { std::memcpy(file.data() + offset, &value, 4); };
    uint32_t flags, caps;
    // The encoder's own flags are read back so that the mipmap bits are added to them and do not
    // replace them.
    std::memcpy(&flags, file.data() + 8, 4);
    std::memcpy(&caps, file.data() + 108, 4);
    put(8, flags | gfx::dds::kFlagMipMapCount);
    put(28, count);
    put(108, caps | gfx::dds::kCapsComplex | gfx::dds::kCapsMipMap);
    file.insert(file.end(), levels.begin(), levels.end());
    write_bytes(path, file);
}

TEST_F(Streaming, ALargeDdsShowsItsMipTailUntilTheFullImageArrives) {
    write_mipmapped_dds(m_dir / "tex1_128x128_0000000000000001_6.dds", 128);
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    const auto reg = group.registrations.at(0);
    ASSERT_TRUE(rep::testing::wait_for_completions(reg.id, 1, kWait));  // the thumbnail
    // The pause has to come before the lookup. That lookup queues the full image, and a running
    // worker could finish it before the tail has been examined.
    rep::testing::set_workers_paused(true);
    EXPECT_EQ(rep::process_streaming().pending, 0u);
    const auto tail = look_up(reg);
    ASSERT_TRUE(tail && tail->texture);
    EXPECT_EQ(tail->texture->size.width, 64u);  // levels from 64x64 down
    // From 64x64 down to 1x1 there are seven levels, one fewer than in the full chain.
    EXPECT_EQ(tail->texture->mipCount, 7u);
    EXPECT_EQ(rep::process_streaming().pending, 1u);  // and the full image was asked for
    rep::testing::set_workers_paused(false);
    ASSERT_TRUE(rep::testing::wait_for_completions(reg.id, 1, kWait));
    EXPECT_EQ(rep::process_streaming().published, 1u);
    const auto full = look_up(reg);
    EXPECT_EQ(full->texture->size.width, 128u);
    EXPECT_EQ(full->texture->mipCount, 8u);
    EXPECT_EQ(rep::process_streaming().pending, 0u);  // nothing more is asked for
}

TEST_F(Streaming, PausedWorkersTakeNoJobAndResumeInQueueOrder) {
    // More than one worker could finish the jobs in another order, and the checks with zero
    // waiting time below would not hold.
    rep::testing::set_worker_count(1);
    rep::testing::set_workers_paused(true);
    auto regs = request({{0xA, 8}, {0xB, 8}, {0xC, 8}});
    EXPECT_FALSE(rep::testing::wait_for_completions(regs[0].id, 1, 50));  // bounded: nothing may arrive
    rep::testing::set_workers_paused(false);
    ASSERT_TRUE(rep::testing::wait_for_completions(regs[2].id, 1, kWait));
    // One worker, first in first out: the last job done means the earlier ones are too.
    EXPECT_TRUE(rep::testing::wait_for_completions(regs[0].id, 1, 0));
    EXPECT_TRUE(rep::testing::wait_for_completions(regs[1].id, 1, 0));
    EXPECT_EQ(rep::process_streaming().published, 3u);
}

TEST_F(Replacement, PrefetchBudget) {
    write_dds(m_dir / "tex1_16x16_0000000000000001_6.dds", 16, 16);  // 1 KiB
    write_dds(m_dir / "tex1_32x32_0000000000000002_6.dds", 32, 32);  // 4 KiB
    const auto group = kiln::texture::load_replacement_directory(m_dir, {});
    // Thumbnail jobs from the registration are let through first, so that just the prefetch is at
    // work in the loop.
    ASSERT_TRUE(rep::testing::wait_for_idle(kWait));
    const struct {
        uint64_t budget;
        bool full;
        // The workers may finish the two images in either order, so a row lists each total that is
        // correct. The pair needs 1024 + 4096 = 5120 bytes, which fits that budget exactly and
        // does not count as full.
        std::vector<uint64_t> possibleBytes;
    } table[] = {
        {512, true, {0}},
        {5120, false, {5120}},
        {4096, true, {1024, 4096}},  // whichever came first is kept, the other is over budget
    };
    for (const auto& row : table) {
        kiln::texture::clear_prefetched_replacements();
        // The counters run on across prefetch calls, so each row compares with the value taken
        // just before. Images refused for the budget still count as done.
        const auto before = kiln::texture::prefetch_status();
        kiln::texture::prefetch_replacements(row.budget);
        ASSERT_TRUE(rep::testing::wait_for_idle(kWait));
        const auto status = kiln::texture::prefetch_status();
        EXPECT_EQ(status.total, before.total + 2);
        EXPECT_EQ(status.done, status.total);
        EXPECT_EQ(status.full, row.full) << row.budget;
        EXPECT_NE(std::find(row.possibleBytes.begin(), row.possibleBytes.end(), status.bytes),
                  row.possibleBytes.end())
            << row.budget << " " << status.bytes;
    }
    kiln::texture::clear_prefetched_replacements();
    EXPECT_EQ(kiln::texture::prefetch_status().bytes, 0u);
    EXPECT_FALSE(kiln::texture::prefetch_status().full);
}

TEST_F(Replacement, RemovingAVirtualRegistrationWaitsForItsRead) {
    // The gate holds a worker inside the read callback until the test lets it go. It lives on the
    // test's stack, so the callback must have finished before the function returns.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        kiln::ByteBuffer file;
    } gate;
    const std::vector<uint8_t> rgba(128 * 128 * 4, 1);
    gate.file = gfx::dds::encode_rgba8_dds(128, 128, rgba);
    // Without captures the lambda converts to a plain function pointer, and its state arrives
    // through the user pointer.
    auto read = [](void* user, const char*, std::vector<uint8_t>& out) {
        auto& g = *static_cast<Gate*>(user);
        std::unique_lock lock(g.mutex);
        g.entered = true;
        g.cv.notify_all();
        // Waiting gives up the mutex, which is how the test can take it to see that the read has
        // begun and later to set the release flag.
        g.cv.wait(lock, [&] { return g.release; });
        out.assign(g.file.data(), g.file.data() + g.file.size());
        return true;
    };
    // The key is parsed from the file name behind the folder part, and registering alone is enough
    // to start the read.
    const auto reg = kiln::texture::register_virtual_replacement("pack/tex1_128x128_0000000000000001_6.dds",
                                                                 {read, &gate}, {});
    ASSERT_NE(reg.id, 0u);
    {
        std::unique_lock lock(gate.mutex);
        // Removal has to begin while the callback is running, so the test first waits for the read
        // to enter it.
        gate.cv.wait(lock, [&] { return gate.entered; });
    }
    std::atomic<bool> returned{false};
    std::thread remover([&] {
        kiln::texture::unregister_replacement(reg);
        returned = true;
    });
    // The remover cannot finish while the read is held; it returns once the read is let go.
    EXPECT_FALSE(returned.load());
    {
        // Setting the flag under the mutex rules out a lost wake-up between the reader's check of
        // the flag and its going to sleep.
        std::lock_guard lock(gate.mutex);
        gate.release = true;
    }
    gate.cv.notify_all();
    remover.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(rep::testing::wait_for_idle(kWait));
    // The read did deliver an image, but its registration is gone, so nothing is published.
    EXPECT_EQ(rep::process_streaming().published, 0u);
}

TEST_F(Replacement, LookupsRaceAReloadOfThePack) {
    for (int i = 0; i < 32; ++i) write_dds(m_dir / fmt::format("tex1_8x8_{:016x}_6.dds", i + 1), 8, 8);
    // The reload thread updates this group in place. The main thread leaves it alone until after
    // the join.
    auto group = kiln::texture::load_replacement_directory(m_dir, {});
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; i < 20; ++i) kiln::texture::reload_replacement_directory(m_dir, group, {});
        done = true;
    });
    // How many lookups hit depends on timing, so no number is expected of it.
    uint64_t found = 0;
    while (!done.load()) {
        for (int i = 0; i < 32; ++i) {
            found += rep::find_source_replacement(texture_object(8, 8, 6), {uint64_t(i + 1), 0, 8, 8, 6, false})
                         .has_value();
        }
        // Publishing runs in the same loop, so finished images are handed over while their
        // registrations are being replaced.
        rep::process_streaming();
    }
    reloader.join();
    // Twenty reloads must neither lose a file nor register one twice.
    EXPECT_EQ(group.registrations.size(), 32u);
    (void)found;
}

// --- Fuzzing (run under AddressSanitizer as well) ------------------------------------------------------------

struct VirtualPack {
    // File contents are kept in memory under the name used at registration, and the user pointer
    // leads the callback back to this object.
    std::map<std::string, std::vector<uint8_t>> files;
    static bool read(void* user, const char* name, std::vector<uint8_t>& out) {
        const auto& files = static_cast<VirtualPack*>(user)->files;
        auto it = files.find(name);
        // Returning false is how the callback says that a name does not exist.
        if (it == files.end()) return false;
        out = it->second;
        return true;
    }
};

std::vector<uint8_t> png_bytes(uint32_t w, uint32_t h) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    const std::vector<uint8_t> rgba(size_t{w} * h * 4, 0x21);
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports the size needed. The second call writes the file and
    // updates the size, to which the vector is then trimmed.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
    std::vector<uint8_t> out(size);
    png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
    out.resize(size);
    return out;
}

TEST_F(Replacement, FuzzedPackImagesAreRefusedOrLoadedNeverOverRead) {
    const std::vector<uint8_t> rgba(16 * 16 * 4, 3);
    const kiln::ByteBuffer dds = gfx::dds::encode_rgba8_dds(16, 16, rgba);
    const kiln::ByteBuffer mip = gfx::dds::encode_rgba8_dds(8, 8, std::vector<uint8_t>(8 * 8 * 4, 4));
    const std::vector<std::vector<uint8_t>> seeds{{dds.data(), dds.data() + dds.size()},
                                                  {mip.data(), mip.data() + mip.size()}, png_bytes(16, 16)};
    // The fixed seed makes a failing input come back on the next run.
    std::mt19937 random(4343);
    // The bytes are taken by value, so the seeds stay intact for the next round. With 0 to 5 edits
    // some files pass through unchanged.
    auto mutate = [&](std::vector<uint8_t> bytes) {
        const int edits = int(random() % 6);
        // Truncation can leave no bytes at all, and the loop has to stop then, because the next
        // edit would take a remainder by zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            // The edits overwrite a byte, cut the file short, flip one bit near the front where
            // the header fields lie, or insert a byte that shifts everything behind it.
            switch (random() % 4) {
            case 0: bytes[random() % bytes.size()] = uint8_t(random()); break;
            case 1: bytes.resize(random() % bytes.size()); break;
            case 2: bytes[random() % std::min<size_t>(bytes.size(), 148)] ^= uint8_t(1u << (random() % 8)); break;
            default: bytes.insert(bytes.begin() + long(random() % bytes.size()), uint8_t(random())); break;
            }
        }
        return bytes;
    };
    VirtualPack pack;
    std::vector<kiln::texture::ReplacementRegistration> regs;
    for (uint32_t i = 0; i < 600; ++i) {
        // Every third file is a PNG, which makes 200 PNG and 400 DDS files out of 600.
        const bool png = i % 3 == 2;
        const std::string stem = fmt::format("pack/tex1_16x16_{:016x}_6", i + 1);
        const std::string name = stem + (png ? ".png" : ".dds");
        pack.files[name] = mutate(seeds[png ? 2 : 0]);
        // DDS images also get a separate, independently damaged level 1, so joining level files is
        // tested with bad input too.
        if (!png) pack.files[stem + "_mip1.dds"] = mutate(seeds[1]);
        regs.push_back(kiln::texture::register_virtual_replacement(name, {VirtualPack::read, &pack}, {}));
        // Registering depends on the name and not on the contents, so it succeeds even for a
        // ruined file.
        ASSERT_NE(regs.back().id, 0u);
    }
    kiln::texture::prefetch_replacements(uint64_t{1} << 30);
    ASSERT_TRUE(rep::testing::wait_for_idle(kWait * 4));
    const auto status = kiln::texture::prefetch_status();
    EXPECT_EQ(status.done, status.total);
    EXPECT_GT(status.bytes, 0u);  // some mutations still load
    // The lookups send the same images through the normal request path, after the prefetch has
    // already tried them.
    for (const auto& reg : regs) look_up(reg);
    ASSERT_TRUE(rep::testing::wait_for_idle(kWait * 4));
    while (rep::process_streaming().pending != 0) ASSERT_TRUE(rep::testing::wait_for_idle(kWait));
    // The registrations hold a pointer to the pack on this stack, so they are removed while it
    // still exists.
    kiln::texture::clear_replacements();
}

}  // namespace
