// The GX side of readback: peek and copy captures are checked at once and written into the command stream, so
// that the decoder carries them out exactly there among the game's draws; results are read back by key.
#pragma once

#include "kiln/gx/readback_types.h"

#include <cstdint>

namespace kiln {
class ByteReader;
}  // namespace kiln

namespace kiln::gx::readback {

inline constexpr uint32_t kMaxItems = 4096;
inline constexpr uint64_t kMaxPayloadBytes = 32u << 20;

// On the FIFO's writer thread; true when the command was written.
bool capture_peeks(uint64_t stream, const KilnReadbackPeekRequest* requests, uint32_t count, uint32_t alphaMode);
bool capture_copies(uint64_t stream, const KilnReadbackCopySrc* sources, uint32_t count);
// Any thread; true when at least one destination was filled.
bool get(uint64_t stream, KilnReadbackDest* destinations, uint32_t count);

// The decoder's handlers of the two capture commands, the reader just after the subcommand.
void handle_capture_peeks(ByteReader& reader);
void handle_capture_copies(ByteReader& reader);

}  // namespace kiln::gx::readback
