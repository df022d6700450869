// What the GX decoder asked of the frame recorder, each call as text, read through the recorder's observer.
#pragma once

#include "kiln/gfx/recorder_observer.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kiln::gx::test {

// The calls of viewport, scissor, debug groups and offscreen targets, as text; the first kMaxRecorded are kept.
class RecorderCalls final : public gfx::detail::RecorderObserver {
public:
    static constexpr size_t kMaxRecorded = 1u << 16;

    void set_viewport(const webgpu::Viewport& v) override {
        add(fmt::format("set_viewport({}, {}, {}, {}, {}, {})", v.left, v.top, v.width, v.height, v.znear, v.zfar));
    }
    void set_scissor(const gfx::ClipRect& r) override {
        add(fmt::format("set_scissor({}, {}, {}, {})", r.x, r.y, r.width, r.height));
    }
    void push_debug_group(std::string_view name) override { add(fmt::format("push_debug_group({})", name)); }
    void pop_debug_group() override { add("pop_debug_group()"); }
    void insert_debug_marker(std::string_view text) override { add(fmt::format("insert_debug_marker({})", text)); }
    void begin_offscreen(uint32_t width, uint32_t height) override {
        add(fmt::format("begin_offscreen({}, {})", width, height));
    }
    void end_offscreen() override { add("end_offscreen()"); }

    std::vector<std::string> take() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_calls, {});
    }

private:
    void add(std::string text) {
        const std::lock_guard lock(m_mutex);
        if (m_calls.size() < kMaxRecorded) m_calls.push_back(std::move(text));
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

inline RecorderCalls& recorder_calls() {
    static RecorderCalls calls;
    return calls;
}

// Installs the call log (emptied) or removes it.
inline void observe_recorder(bool on) {
    gfx::detail::testing::set_recorder_observer(on ? &recorder_calls() : nullptr);
    recorder_calls().take();
}

inline std::vector<std::string> take_calls() { return recorder_calls().take(); }

}  // namespace kiln::gx::test
