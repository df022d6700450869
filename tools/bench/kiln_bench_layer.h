// The graphics layer for a bench: brought up without a surface on the first Vulkan adapter (lavapipe here), in a
// folder of its own for Dawn's cache, and taken down again with that folder.
#pragma once

#include "kiln/core/kiln.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kiln_bench {

class Layer {
public:
    explicit Layer(const char* name) : m_folder("/tmp/" + std::string(name) + "_" + std::to_string(getpid()) + "/") {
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
    }
    ~Layer() {
        if (m_up) kiln_shutdown();
        std::filesystem::remove_all(m_folder);
    }
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    bool up() const { return m_up; }

private:
    std::string m_folder;
    bool m_up = false;
};

}  // namespace kiln_bench
