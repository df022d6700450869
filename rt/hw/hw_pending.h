// What the devices need from areas that have not landed yet: the calls they make into the debug aids, the disc's
// file list and the game hooks; the sound DSP emulation and the host audio output have landed.
#pragma once

#include "rt/boot.h"
#include "rt/hw/audio_out.h"
#include "rt/hw/sonvek.h"

#include <cstdint>

namespace rt {

// Reports a host write (DMA) into guest memory to the guest-memory watch; nothing while the watch is off.
void watchHost(uint32_t address, uint32_t length, const char* who);

// The pad buttons that the mouse presses in the game's own menus this frame, in the port record's bit order.
uint16_t mouseMenuPadButtons();

}  // namespace rt
