// The serial interface and the four controller ports.
#pragma once

#include <cstdint>

namespace rt {

struct HwSection;

// One controller port as the input layer writes it once per retrace.
struct PadPortState {
    uint8_t connected = 0;
    uint16_t buttons = 0x0080;
    uint8_t stickX = 0x80;
    uint8_t stickY = 0x80;
    uint8_t cstickX = 0x80;
    uint8_t cstickY = 0x80;
    uint8_t triggerL = 0;
    uint8_t triggerR = 0;
};

// The record of port & 3; the input layer writes the four once per retrace, after the serial poll.
PadPortState* padState(int port);

// All ports neutral, port 0 connected; at hardware set-up.
void siResetPorts();

// The per-retrace poll of the enabled ports (also event slot 6's handler).
void siPollAll();
// The same poll under the name the retrace once used; nothing calls it.
void siVBlankPoll();

// Register functions for the dispatch (offsets within 0xCC006400).
uint32_t siRead(uint32_t offset);
void siWrite(uint32_t offset, uint32_t value);

// Row of the "HW  " section: the register file with the transfer buffer.
void siSection(HwSection& s);

}  // namespace rt
