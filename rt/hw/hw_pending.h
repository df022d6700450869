// What the devices need from areas that have not landed yet: the calls they make into the debug aids, the disc's
// file list, the input layer, the game hooks, the sound DSP emulation and the host audio output.
#pragma once

#include "rt/disc_pending.h"

#include <cstdint>

namespace rt {

// Reports a host write (DMA) into guest memory to the guest-memory watch; nothing while the watch is off.
void watchHost(uint32_t address, uint32_t length, const char* who);

// Tells the runtime which level's data a DVD read belongs to.
void discNoteRead(uint64_t discOffset);

// The pad buttons that the mouse presses in the game's own menus this frame, in the port record's bit order.
uint16_t mouseMenuPadButtons();

// One CPU-to-DSP mail for the sound library's program; true when reply must be posted back with the interrupt.
bool sonvekDspMail(uint32_t mail, uint32_t& reply);

namespace input {
// The rumble state (0-3) the game wants for a port.
void rumble(int port, uint32_t state);
}  // namespace input

namespace audio {
// One finished audio DMA block: frames of big-endian 16-bit left and right samples.
void push(const uint8_t* data, uint32_t frames, uint32_t rate);
}  // namespace audio

}  // namespace rt
