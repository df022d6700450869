// Brings the graphics layer up without a surface on a chosen back end (lavapipe's Vulkan unless said otherwise),
// collects its log from every thread, and runs frames with a submit function of the test's own.
#pragma once

#include "kiln/core/config.h"
#include "kiln/core/kiln.h"
#include "kiln/gfx/frame.h"
#include "kiln/gfx/gpu.h"
#include "kiln/gfx/recorder.h"
#include "kiln/gx/gx.h"
#include "kiln/webgpu/gpu.h"
#include "tests/kiln/log_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kiln_test {

// The submit function of the C interface: finish, submit, then the callbacks in order.
inline void submit_encoder(wgpu::CommandEncoder& encoder, kiln::gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    kiln::webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

// The layer on one back end, in a folder of its own for Dawn's cache.
class Layer {
public:
    explicit Layer(KilnBackend backend = KILN_BACKEND_VULKAN) {
        m_folder = "/tmp/kiln_gfx_test_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(m_folder);
        m_config.appName = "kiln gfx test";
        m_config.configPath = m_folder.c_str();
        m_config.cachePath = m_folder.c_str();
        m_config.backend = backend;
        m_config.allowSoftwareAdapter = true;  // lavapipe is all this machine has
        m_config.logCallback = capture_log;
        m_config.logLevel = KILN_LOG_DEBUG;
        m_config.surface.type = KILN_SURFACE_NONE;
        m_config.fifoProcessing = 2;
    }
    ~Layer() {
        if (m_up) kiln_shutdown();
        std::filesystem::remove_all(m_folder);
    }
    // Before up(): the EFB's sample count.
    void set_msaa_samples(int32_t samples) { m_config.msaaSamples = samples; }
    KilnBackend up() {
        m_up = true;
        return kiln_initialize(&m_config).backend;
    }
    void down() {
        kiln_shutdown();
        m_up = false;
    }

private:
    KilnStartupConfig m_config{};
    std::string m_folder;
    bool m_up = false;
};

// Tests that each bring the layer up on lavapipe, with an empty log. Draws block until their pipelines are
// built, so that what a test records is drawn in the same frame.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m_layer.up(), KILN_BACKEND_VULKAN);
        kiln::gx::g_gxState.drawsBlocking = 1;
        clear_log();
    }
    Layer m_layer;
};

// The frame end of the C interface: the last pass is sealed, then the frame goes to the render worker.
inline void end_frame(kiln::gfx::SubmitFunction submit) {
    kiln::gfx::finish();
    kiln::gfx::end_frame(std::move(submit));
}

// The packet of the frame begun last and not yet ended.
inline kiln::gfx::detail::FramePacket& current_packet() {
    kiln::gfx::detail::FramePacket* packet = kiln::gfx::detail::open_packet();
    EXPECT_NE(packet, nullptr);
    return *packet;
}

}  // namespace kiln_test
