// A frame of the real recorder on a packet of the test's own, without a device, for tests that cannot include the
// recorder's header (the GX C interface's format names clash with the texture library's).
#pragma once

#include <cstdint>

namespace kiln::gx::test {

void open_test_frame(uint32_t width, uint32_t height);
// Offscreen targets of this size are cached (nothing is created without a device) and the passes that close are
// not handed to a render worker, until the frame closes.
void allow_test_offscreen(uint32_t width, uint32_t height);
void close_test_frame();

}  // namespace kiln::gx::test
