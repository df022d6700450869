// Weak, so that each area's own definition replaces its stand-in as soon as it is linked in.
#include "rt/hw/hw_pending.h"

namespace rt {

__attribute__((weak)) void watchHost(uint32_t, uint32_t, const char*) {}

__attribute__((weak)) void discNoteRead(uint64_t) {}

__attribute__((weak)) uint16_t mouseMenuPadButtons() { return 0; }

// Without the DSP program's emulation no mail is answered.
__attribute__((weak)) bool sonvekDspMail(uint32_t, uint32_t&) { return false; }

namespace input {
__attribute__((weak)) void rumble(int, uint32_t) {}
}  // namespace input

namespace audio {
__attribute__((weak)) void push(const uint8_t*, uint32_t, uint32_t) {}
}  // namespace audio

}  // namespace rt
