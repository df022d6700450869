// Voice rendering for the sound DSP emulation: the resampling filter and the chain of voice parameter blocks.
#pragma once

#include <cstdint>

namespace rt {

constexpr int kSonvekSamples = 160;  // one audio frame of 5 ms at 32000 Hz

// The buses a chain mixes into: main, auxA and auxB as L, R, S; auxB's side and back shares as L, R.
struct SonvekBuses {
    int32_t (*main)[kSonvekSamples];
    int32_t (*auxA)[kSonvekSamples];
    int32_t (*auxB)[kSonvekSamples];
    float (*auxBSide)[kSonvekSamples];
    float (*auxBBack)[kSonvekSamples];
};

// Builds the filter table once; later calls do nothing.
void sonvekBuildPoly();
// Row m (0-127) of the filter table: four coefficients that sum to 32767.
const int16_t* sonvekPolyRow(int m);

// Renders the chain of voice parameter blocks that starts at first into the buses and writes the blocks back;
// listNo is the number of the list being run, for the voice diagnostics.
void sonvekRenderChain(uint32_t first, const SonvekBuses& buses, uint64_t listNo);

// The periodic voice report (CVN_VOICE_LOG), once a list has finished.
void sonvekVoiceReport(uint64_t listNo);

// Voice parameter blocks rendered since the statistics last took the count.
extern uint64_t s_voices;

}  // namespace rt
