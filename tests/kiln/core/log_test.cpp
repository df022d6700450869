// Log channels and their sink, the machine-description readers and the big-endian byte reader.
#include "kiln/core/byte_reader.h"
#include "kiln/core/config.h"
#include "kiln/core/log.h"
#include "kiln/core/system_info.h"

#include <gtest/gtest.h>
#include <webgpu/webgpu_cpp.h>

#include <cstdio>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exercises logging through g_config, a process-wide structure that the log fixture points at a
// recording callback and resets after each test. A channel call passes the level filter, is
// formatted and reaches the callback, which appends to s_lines for the assertions to read. The
// later tests feed fixed text to the machine-description parsers and fixed bytes to the big-endian
// reader. A reader overrun ends in the fatal log path, so those tests reset g_config first and
// match the message that the dying process prints.
struct Line {
    KilnLogLevel level;
    std::string module;
    std::string message;
};
std::vector<Line> s_lines;

// The text is cut by the given length, as the buffer may go on behind it. The module is turned
// into a string as it stands, which needs a non-null pointer, so this relies on the sink replacing
// a null name.
void capture(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    s_lines.push_back({level, module, std::string(message, length)});
}

constexpr kiln::Module Log{"kiln::test"};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_lines.clear();
        // The reset undoes a minimum level set by an earlier test. It has to come before the
        // callback is set, as it overwrites the whole structure.
        kiln::g_config = {};
        kiln::g_config.logCallback = capture;
    }
    void TearDown() override { kiln::g_config = {}; }
};

// Raised inside the formatter below, so it stays at 0 as long as a dropped line is never
// formatted.
int s_formatted = 0;
struct Counted {};

}  // namespace

// A specialisation cannot be declared inside the unnamed namespace, so that one is closed and
// reopened around it. Parsing of the format spec is inherited from the int formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
    auto format(Counted, format_context& ctx) const { return fmt::formatter<int>::format(++s_formatted, ctx); }
};

namespace {

TEST_F(LogTest, LinesBelowTheMinimumAreDroppedBeforeFormatting) {
    kiln::g_config.logLevel = KILN_LOG_WARNING;
    s_formatted = 0;
    // Both this call and the next lie below the warning level, one through a named shortcut and
    // one through report with an explicit level.
    Log.info("{}", Counted{});
    Log.report(KILN_LOG_DEBUG, "{}", Counted{});
    Log.warn("w {}", 1);
    Log.error("e {}", 2);
    EXPECT_EQ(s_formatted, 0);
    ASSERT_EQ(s_lines.size(), 2u);
    EXPECT_EQ(s_lines[0].level, KILN_LOG_WARNING);
    EXPECT_EQ(s_lines[0].message, "w 1");
    EXPECT_EQ(s_lines[1].level, KILN_LOG_ERROR);
    EXPECT_EQ(s_lines[1].module, "kiln::test");
}

TEST_F(LogTest, EnumsAreLoggedByName) {
    // The value 77 matches no backend, so the number itself is printed. The C enum appears under
    // its full constant name, the wgpu one under the bare enumerator.
    Log.info("{} {} {}", wgpu::BackendType::OpenGLES, KILN_BACKEND_NULL, static_cast<wgpu::BackendType>(77));
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].message, "OpenGLES KILN_BACKEND_NULL 77");
}

TEST_F(LogTest, CallbackGetsTheLengthAndAnEmptyNameForANullModule) {
    const char text[] = "abcdef";
    // Only 3 of the 6 characters are announced, so a sink that looked for the terminator would
    // deliver "abcdef".
    kiln::log_internal(KILN_LOG_INFO, nullptr, text, 3);
    ASSERT_EQ(s_lines.size(), 1u);
    EXPECT_EQ(s_lines[0].module, "");
    EXPECT_EQ(s_lines[0].message, "abc");
}

TEST_F(LogTest, WithoutACallbackLinesGoToStandardError) {
    kiln::g_config.logCallback = nullptr;
    ::testing::internal::CaptureStderr();
    Log.info("Kiln initializing");
    // Fatal is level 4, so 7 is beyond the known range; the line is still written, under the name
    // "unknown".
    kiln::log_internal(static_cast<KilnLogLevel>(7), "kiln", "odd", 3);
    kiln::log_internal(KILN_LOG_WARNING, nullptr, "w", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[info] [kiln::test] Kiln initializing\n[unknown] [kiln] odd\n[warning] [] w\n");
}

TEST_F(LogTest, FatalReachesTheCallbackThenAborts) {
    // The death test runs its statement in a child process, whose additions to s_lines would be
    // lost here. Printing to standard error gives EXPECT_DEATH something to match.
    kiln::g_config.logCallback = [](KilnLogLevel level, const char* module, const char* message, uint32_t length) {
        std::fprintf(stderr, "level %d %s: %.*s\n", level, module, static_cast<int>(length), message);
    };
    EXPECT_DEATH(Log.fatal("broken {}", 42), "level 4 kiln::test: broken 42");
}

TEST(LogLevelName, NamesEveryLevel) {
    EXPECT_EQ(kiln::log_level_name(KILN_LOG_DEBUG), "debug");
    EXPECT_EQ(kiln::log_level_name(KILN_LOG_INFO), "info");
    EXPECT_EQ(kiln::log_level_name(KILN_LOG_WARNING), "warning");
    EXPECT_EQ(kiln::log_level_name(KILN_LOG_ERROR), "error");
    EXPECT_EQ(kiln::log_level_name(KILN_LOG_FATAL), "fatal");
    EXPECT_EQ(kiln::log_level_name(static_cast<KilnLogLevel>(-1)), "unknown");
}

TEST(SystemInfo, CpuModel) {
    struct Case {
        const char* text;
        const char* model;  // null: none found
    };
    // The first "model name" line wins over the second, and a plain "model" key does not count.
    // Only the first colon splits the line, so "first: with colon" stays whole, and blanks around
    // the value are trimmed.
    const Case cases[] = {
        {"processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7763\nmodel name\t: second\n",
         "AMD EPYC 7763"},
        {"model name\t\t:   Spaced Model  \n", "Spaced Model"},
        {"no colon here\nmodel name: first: with colon\n", "first: with colon"},
        {"processor\t: 0\nmodel\t: 1\n", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        const auto model = kiln::system_info::parse_cpu_model(in);
        if (c.model == nullptr) EXPECT_FALSE(model) << c.text;
        else EXPECT_EQ(model.value_or("<none>"), c.model) << c.text;
    }
}

TEST(SystemInfo, OsName) {
    struct Case {
        const char* text;
        const char* name;
    };
    // The result is the name, a space and the version, so a missing version leaves "Arch " with
    // its trailing space. Double quotes are removed, single ones stay. The last NAME line wins,
    // unlike for the CPU model, and a missing or empty name gives "Unknown" even when a version is
    // present.
    const Case cases[] = {
        {"PRETTY_NAME=\"Debian\"\nNAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Arch\n", "Arch "},
        {"NAME='Single'\nVERSION = 1 \n", "'Single' 1"},
        {"NAME=First\nNAME=Later\nbroken line\n", "Later "},
        {"VERSION=3\nID=none\n", "Unknown"},
        {"NAME=\"\"\n", "Unknown"},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(kiln::system_info::parse_os_name(in), c.name) << c.text;
    }
}

TEST(ByteReader, ReadsBigEndianAndAdvances) {
    // The bytes count up from 1, so a value shows which bytes were taken and in what order: the
    // second and third give 0x0203. Reads of 1, 2, 4 and 8 bytes then leave the position at 15 of
    // 16.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                             0x0C, 0x0D, 0x0E, 0x0F, 0x10};
    kiln::ByteReader reader(bytes, sizeof(bytes));
    EXPECT_EQ(reader.read_u8(), 0x01);
    EXPECT_EQ(reader.read_u16(), 0x0203);
    EXPECT_EQ(reader.read_u32(), 0x04050607u);
    EXPECT_EQ(reader.read_u64(), 0x08090A0B0C0D0E0Full);
    EXPECT_EQ(reader.position(), 15u);
    EXPECT_EQ(reader.remaining(), 1u);
    EXPECT_EQ(reader.read_u8(), 0x10);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, OverrunIsFatal) {
    // Without a callback the fatal line goes to standard error, where the death test can match it.
    kiln::g_config = {};
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
    kiln::ByteReader reader(bytes, sizeof(bytes));
    reader.read_u16();
    // Two of six bytes are gone, hence offset 2 with 4 left. The brackets are escaped because the
    // expected text is a regular expression.
    EXPECT_DEATH(reader.read_u64(), "\\[fatal\\] \\[kiln::reader\\] Reader overrun: need 8 bytes at offset 2, have 4");
}

TEST(ByteReader, ReadsSignedFloatsSpansAndStrings) {
    // In order: 0xFFFFFFFE is -2 in two's complement, 0x3FC00000 is 1.5 as a float, three bytes
    // are taken, two skipped, then come a string of length 3, one of length 0 and a last single
    // byte.
    const uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0xFE, 0x3F, 0xC0, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0x01,
                             0x02, 0x00, 0x03, 'a',  'b',  'c',  0x00, 0x00, 0x7F};
    kiln::ByteReader reader(bytes, sizeof(bytes));
    EXPECT_EQ(reader.read_i32(), -2);
    EXPECT_EQ(reader.read_f32(), 1.5f);
    const std::span<const uint8_t> taken = reader.take(3);
    EXPECT_EQ(taken.data(), bytes + 8);  // in place, not copied
    EXPECT_EQ(taken.size(), 3u);
    reader.skip(2);
    EXPECT_EQ(reader.position(), 13u);
    // A string is a two-byte big-endian length followed by that many bytes, without a terminator.
    EXPECT_EQ(reader.read_string(), "abc");
    EXPECT_EQ(reader.read_string(), "");
    EXPECT_TRUE(reader.take(0).empty());
    EXPECT_EQ(reader.read_u8(), 0x7F);
    EXPECT_EQ(reader.data(), bytes);  // skipping moves the position, not the range
    // The position is at the very end here, and asking for nothing must not count as an overrun.
    reader.skip(0);
    EXPECT_EQ(reader.remaining(), 0u);
}

TEST(ByteReader, EveryOperationOverrunsAtItsOwnOffset) {
    kiln::g_config = {};
    // Six bytes: a string length of 5 at offset 2 with only 2 bytes behind it.
    const uint8_t bytes[] = {0, 0, 0, 5, 'h', 'i'};
    struct Case {
        const char* name;
        // Bytes skipped before the operation, which is the offset the message is expected to name.
        size_t consumed;
        void (*op)(kiln::ByteReader&);
        const char* message;
    };
    // In the huge skip, 1 + 18446744073709551615 wraps round to 0, so a check on the sum would let
    // it through; the request has to be compared with what remains. The string cases fail at two
    // places: from offset 2 the length 5 is read and the bytes are missing at offset 4, while from
    // offset 5 the length itself does not fit.
    const Case cases[] = {
        {"i32", 3, [](kiln::ByteReader& r) { r.read_i32(); }, "need 4 bytes at offset 3, have 3"},
        {"f32", 4, [](kiln::ByteReader& r) { r.read_f32(); }, "need 4 bytes at offset 4, have 2"},
        {"skip", 1, [](kiln::ByteReader& r) { r.skip(6); }, "need 6 bytes at offset 1, have 5"},
        {"huge skip", 1, [](kiln::ByteReader& r) { r.skip(~size_t{0}); },
         "need 18446744073709551615 bytes at offset 1, have 5"},
        {"take", 6, [](kiln::ByteReader& r) { r.take(1); }, "need 1 bytes at offset 6, have 0"},
        {"string bytes", 2, [](kiln::ByteReader& r) { r.read_string(); }, "need 5 bytes at offset 4, have 2"},
        {"string length", 5, [](kiln::ByteReader& r) { r.read_string(); }, "need 2 bytes at offset 5, have 1"},
    };
    for (const Case& c : cases) {
        kiln::ByteReader reader(bytes, sizeof(bytes));
        reader.skip(c.consumed);
        EXPECT_DEATH(c.op(reader), std::string("Reader overrun: ") + c.message) << c.name;
    }
}

TEST(ByteReader, EmptyRangeOverrunsAtOnce) {
    kiln::g_config = {};
    // A null pointer is accepted with a size of 0; the failure comes with the first read, not on
    // construction.
    kiln::ByteReader reader(nullptr, 0);
    EXPECT_DEATH(reader.read_u8(), "need 1 bytes at offset 0, have 0");
}

}  // namespace
