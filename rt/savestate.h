// Save states: the tagged section stream that every stateful part writes and reads, the slot files, the requests
// served at the game thread's safepoint, and the writer thread that compresses and writes a slot file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rt {
struct Ctx;
}

namespace rt::state {

// The kind of a request; slots are numbered 1 to 8, any other slot number is ignored.
enum class Op : int { Save = 1, Load = 2 };

constexpr int kSlots = 8;

// Sections are appended as a four-character tag followed by raw host-order data, without length fields.
struct Writer {
    std::vector<uint8_t> buf;

    void tag(const char* fourCc);
    void raw(const void* data, size_t n);
    // A u64 element count, then the elements as they lie in memory.
    template <class T>
    void vec(const std::vector<T>& v) {
        const uint64_t count = v.size();
        raw(&count, sizeof count);
        raw(v.data(), v.size() * sizeof(T));
    }
};

// Reads sections back in order; after the first failure every read zero-fills its target, leaves the position
// alone and ok stays false, so a missing or short section and everything after it load as zeros.
struct Reader {
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;
    bool ok = true;
    int64_t tbDelta = 0;  // time base at load minus time base at save

    Reader(const uint8_t* data, size_t n) : pos(data), end(data + n) {}

    void tag(const char* fourCc);
    void raw(void* out, size_t n);
    // A count beyond what remains fails and leaves the vector as it was.
    template <class T>
    void vec(std::vector<T>& v) {
        uint64_t count = 0;
        raw(&count, sizeof count);
        if (!ok) return;
        if (count > size_t(end - pos) / sizeof(T)) {
            ok = false;
            return;
        }
        v.resize(size_t(count));
        raw(v.data(), size_t(count) * sizeof(T));
    }
};

// Set when a request (or the writer thread's result) waits for the game thread; tested by the safepoint.
extern bool g_pending;

// Records the request for the next safepoint; a later one replaces one not yet served. Game thread only.
void request(Op op, int slot);

// Carries out the recorded request; called by the safepoint, on the game thread, when g_pending is set.
void service(Ctx& ctx);

// Waits for the save-state file still being written, if any.
void finishWrites();

// Backs the first save's stream buffer on a thread of its own, so that the save does not meet fresh pages; called
// once at start-up. Game thread only.
void prepare();

// The slot file's path: the slot folder followed by "/<game ID>_slot<N>.cvn".
std::string slotPath(int slot);

// The menu's description of a slot: the save's local time, with " (OLD)" for another build; empty for no file.
std::string slotInfo(int slot);

// Runs the due step of CVN_STATE_SCRIPT; once per video retrace. No step is taken while an earlier one still
// waits for the game thread: a later request would replace it.
void scriptTick();

// The refusal message of the last load that was refused.
std::string lastError();

// Test seam until the game hooks report it: a cutscene or the boot sequence is being fast-forwarded.
void setSkippingForTests(bool skipping);

}  // namespace rt::state
