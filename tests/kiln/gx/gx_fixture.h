// The common set-up of the GX tests: a fresh GX state and FIFO, the recorder calls observed and captured log lines.
#pragma once

#include "gx_stream.h"

#include "kiln/core/config.h"
#include "kiln/gx/draw.h"
#include "kiln/gx/fifo.h"
#include "kiln/gx/gx.h"
#include "tests/support/recorder_calls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kiln::gx::test {

struct LogLine {
    KilnLogLevel level;
    std::string module;
    std::string text;
};

inline std::vector<LogLine>& log_lines() {
    static std::vector<LogLine> lines;
    return lines;
}

// Errors and fatal lines also go to standard error, where death tests look for them.
inline void capture_log(KilnLogLevel level, const char* module, const char* message, uint32_t length) {
    log_lines().push_back({level, module, std::string(message, length)});
    if (level >= KILN_LOG_ERROR) std::fprintf(stderr, "[%d] [%s] %.*s\n", int(level), module, int(length), message);
}

// The bytes written into the host FIFO since the last take, which empties it.
inline std::vector<uint8_t> take_fifo() {
    const uint8_t* data = fifo::get_buffer_data();
    std::vector<uint8_t> out(data, data + fifo::get_buffer_size());
    fifo::clear_buffer();
    return out;
}

class GxTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        g_config = {};
        g_config.logCallback = capture_log;
        g_config.logLevel = KILN_LOG_DEBUG;
        log_lines().clear();
        fifo::init(fifo::ProcessingMode::Deferred);
        reset_state();
        detail::reset_draw_path();
        observe_recorder(true);
    }
    void TearDown() override {
        fifo::shutdown();
        fifo::set_draw_done_callback(nullptr);
        observe_recorder(false);
        g_config = {};
    }

    // Decodes a stream in one call, as the FIFO would for a published range.
    static uint64_t decode(const GxStream& s) { return fifo::process(s.bytes.data(), uint32_t(s.bytes.size())); }
    // Decodes a whole stream, going on after each draw-done stop.
    static void decode_all(const GxStream& s) {
        for (size_t at = 0; at < s.bytes.size();) {
            at += fifo::process(s.bytes.data() + at, uint32_t(s.bytes.size() - at)) & 0xFFFFFFFFu;
        }
    }

    static std::vector<std::string> lines_at(KilnLogLevel level) {
        std::vector<std::string> out;
        for (const LogLine& line : log_lines()) {
            if (line.level == level) out.push_back(line.text);
        }
        return out;
    }
};

}  // namespace kiln::gx::test
