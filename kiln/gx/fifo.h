// The host FIFO: one growable buffer of GX command bytes that the graphics bridge and the GX C interface append
// to, the stream positions saying how much of it is published and decoded, display-list recording, and the
// processing mode deciding when and on which thread the decoder runs.
//
// One writer thread at a time appends, publishes, finishes draws and drains. Bytes up to the published position
// belong to the decoder, bytes past it to the writer, so inline appends need no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kiln::gx::fifo {

enum class ProcessingMode : uint8_t {
    Deferred = 0,  // decode only in drain()
    Inline = 1,    // decode on the caller's thread at each publication
    Threaded = 2,  // decode on the "Kiln FIFO processor" thread
};

void init(ProcessingMode mode);
void shutdown();
ProcessingMode processing_mode();
void begin_frame();
void end_frame();

// The slow path of the inline append below: grows the buffer, then appends.
void write_data_grow(const void* src, uint32_t len);
// Makes everything appended so far decodable (only inside a frame, outside display lists, not in Deferred).
void publish();
// Called after each draw; publishes on every 16th.
void finish_draw();
// Decodes everything buffered, whatever the mode or frame, and empties the buffer.
void drain();
// Empties the buffer without decoding; fatal while published bytes are still undecoded.
void clear_buffer();
// Overwrites 4 unpublished bytes at a buffer offset, big-endian.
void patch_u32(uint32_t offset, uint32_t value);

void begin_display_list(uint8_t* buffer, uint32_t size);
// The recorded size rounded up to 32 bytes, padded with no-operations; 0 when the commands or the padding did not
// fit the buffer, since running such a list would read past it.
uint32_t end_display_list();
bool in_display_list();
const uint8_t* get_buffer_data();
uint32_t get_buffer_size();

using DrawDoneCallback = void (*)();
// Runs on the decoding thread after the bytes up to each draw-done register write are decoded.
DrawDoneCallback set_draw_done_callback(DrawDoneCallback callback);

// The decoder: decodes whole commands from the start of data. Low 32 bits: bytes consumed; bit 32: stopped right
// after a write of the draw-done register.
uint64_t process(const uint8_t* data, uint32_t size);
inline constexpr uint64_t kStoppedAtDrawDone = uint64_t{1} << 32;
// Drops the per-frame resources of the draw cache.
void clear_draw_cache();

namespace detail {

inline constexpr uint32_t kInitialCapacity = 65536;

extern uint8_t* sBufferData;
// Atomic only so that the decoder thread's bounds check may read it while the writer appends.
extern std::atomic<uint32_t> sBufferSize;
extern uint32_t sBufferCapacity;
extern bool sInDisplayList;
extern uint8_t* sDlBuffer;
extern uint32_t sDlSize;
extern uint32_t sDlWritePos;
// True once a display list lost bytes for want of room.
extern bool sDlOverflow;

}  // namespace detail

// The writer protocol: appends n bytes, inline unless the buffer must grow. In a display list, bytes that do not
// fit are dropped (and the list reported unusable by end_display_list).
inline void write_data(const void* src, uint32_t len) {
    using namespace detail;
    if (sInDisplayList) {
        if (len <= sDlSize - sDlWritePos) {
            std::memcpy(sDlBuffer + sDlWritePos, src, len);
            sDlWritePos += len;
        } else {
            sDlOverflow = true;
        }
        return;
    }
    const uint32_t size = sBufferSize.load(std::memory_order_relaxed);
    if (sBufferCapacity - size >= len) {
        std::memcpy(sBufferData + size, src, len);
        sBufferSize.store(size + len, std::memory_order_relaxed);
        return;
    }
    write_data_grow(src, len);
}

inline void write_u8(uint8_t value) { write_data(&value, 1); }
inline void write_u16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    write_data(bytes, 2);
}
inline void write_u32(uint32_t value) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    write_data(bytes, 4);
}

}  // namespace kiln::gx::fifo
