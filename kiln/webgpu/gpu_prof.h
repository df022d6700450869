// GPU profiling hooks; this build records no timestamps, so every hook does nothing.
#pragma once

#include <webgpu/webgpu_cpp.h>

namespace kiln::webgpu::gpu_prof {

inline void initialize() {}
inline void shutdown() {}
inline void frame_begin(const wgpu::CommandEncoder&) {}
inline void frame_end() {}
inline void after_submit() {}
inline const wgpu::PassTimestampWrites* pass_writes(const char*) { return nullptr; }

class Zone {
public:
    Zone(const wgpu::CommandEncoder&, const char*) {}
    void end() {}
};

}  // namespace kiln::webgpu::gpu_prof
