// The graphics layer of the kiln benches: brought up without a surface on the first Vulkan adapter (lavapipe
// here), with a folder of its own for Dawn's cache, and the submit function of the C interface.
#pragma once

#include "kiln/core/kiln.h"
#include "kiln/gfx/frame.h"
#include "kiln/webgpu/gpu.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kiln_bench {

class Layer {
public:
    // False (with a line on standard error) when there is no Vulkan adapter.
    bool up(const char* name) {
        m_folder = std::string("/tmp/") + name + "_" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(m_folder);
        KilnStartupConfig config{};
        config.appName = name;
        config.configPath = m_folder.c_str();
        config.cachePath = m_folder.c_str();
        config.backend = KILN_BACKEND_VULKAN;
        config.allowSoftwareAdapter = true;
        config.logLevel = KILN_LOG_WARNING;
        config.surface.type = KILN_SURFACE_NONE;
        config.fifoProcessing = 2;
        m_up = kiln_initialize(&config).backend == KILN_BACKEND_VULKAN;
        if (!m_up) std::fprintf(stderr, "%s: no Vulkan adapter\n", name);
        return m_up;
    }
    ~Layer() {
        if (m_up) kiln_shutdown();
        if (!m_folder.empty()) std::filesystem::remove_all(m_folder);
    }

private:
    std::string m_folder;
    bool m_up = false;
};

inline void submit(wgpu::CommandEncoder& encoder, kiln::gfx::AfterSubmitCallbacks callbacks) {
    const wgpu::CommandBuffer commands = encoder.Finish();
    kiln::webgpu::g_queue.Submit(1, &commands);
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

}  // namespace kiln_bench
