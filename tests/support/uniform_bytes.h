// The bytes a uniform builder pushes, seen through the frame recorder's observer. Outside a frame the recorder
// keeps none and warns, so the builder then runs in a frame of the helper's own.
#pragma once

#include "kiln/gfx/frame.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gfx/recorder_observer.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kiln::gx::test {

// The bytes of the one uniform push `build` makes; none when it makes another number of pushes.
template <typename Build>
std::vector<uint8_t> uniform_bytes(Build&& build) {
    struct Capture final : gfx::detail::RecorderObserver {
        std::vector<std::vector<uint8_t>> pushes;
        void push_uniform(std::span<const uint8_t> bytes) override { pushes.emplace_back(bytes.begin(), bytes.end()); }
    } capture;
    gfx::detail::RecorderObserver* const installed = gfx::detail::recorder_observer();
    std::unique_ptr<gfx::detail::FramePacket> ownFrame;
    if (!gfx::frame_open()) {
        ownFrame = std::make_unique<gfx::detail::FramePacket>();
        gfx::detail::testing::open_frame(*ownFrame, 1, 1);
    }
    gfx::detail::testing::set_recorder_observer(&capture);
    build();
    gfx::detail::testing::set_recorder_observer(installed);
    if (ownFrame) gfx::detail::testing::close_frame();
    if (capture.pushes.size() != 1) return {};
    return std::move(capture.pushes.front());
}

}  // namespace kiln::gx::test
