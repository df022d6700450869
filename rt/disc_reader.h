// The run's disc: one open image, read ahead of the DVD interface in 64 KiB blocks on the disc reader thread.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

// Opens the image and makes it the run's disc, dropping everything cached or queued. True when it opened and
// is larger than the 0x440-byte disc header (a smaller image is installed all the same).
bool discOpen(const std::string& path);

// Synchronous read through the image; false without an image or when the image cannot give the bytes.
bool discRead(uint64_t offset, void* dst, uint32_t len);

// Queues the blocks of a DVD read that was just issued, and a read-ahead window behind them.
void discPrefetch(uint64_t offset, uint32_t len);

// What rt::discTake reports.
enum : uint32_t { kDiscTaken = 0, kDiscNotReady = 1, kDiscUnreadable = 2 };

// kDiscTaken: the bytes are in dst. kDiscNotReady: queued, ask again later (never waits for the image).
// kDiscUnreadable: no image, the range ends past the disc, or the image failed there.
uint32_t discTake(uint64_t offset, void* dst, uint32_t len);

// Reports a DVD read whose data arrived ms milliseconds after it was first asked for.
void discLate(uint64_t offset, uint32_t len, double ms);

}  // namespace rt
