// Save states: the tagged section stream that every stateful part writes and reads, the slot files, the requests
// served at the game thread's safepoint, and the writer thread that compresses and writes a slot file.
#pragma once

#include "rt/state_stream.h"

#include <cstdint>
#include <string>

namespace rt {
struct Ctx;
}

namespace rt::state {

// The kind of a request; slots are numbered 1 to 8, any other slot number is ignored.
enum class Op : int { Save = 1, Load = 2 };

constexpr int kSlots = 8;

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
