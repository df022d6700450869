// Host audio output of the game's sound: one SDL stream on the default playback device, laid out for the
// speakers (stereo, or discrete 5.1 / 7.1 from the sound DSP emulation) and kept near a target queue length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SDL_AudioStream;
union SDL_Event;

namespace rt::audio {

// Opens the output stream at the game's rate; without an audio device the game runs silent.
void init();

// One finished audio DMA block: frames of big-endian 16-bit left and right samples.
void push(const uint8_t* data, uint32_t frames, uint32_t rate);

// Lays one block out as frames x channels s16 samples in out (discrete: 8 channels a frame, or null for the
// block's own stereo); returns the block bytes consumed.
uint32_t compose(const uint8_t* data, uint32_t frames, int channels, const int16_t* discrete,
                 std::vector<int16_t>& out);

// The channel count for a speakers setting (0 automatic, 1 stereo, 2 5.1, 3 7.1) and, for automatic, the
// default device's channel count (0 when unknown).
int channelsFor(int speakers, int deviceChannels);

// Drops everything queued; sound resumes once the queue has refilled to the target.
void flush();

// The menu's Speakers row, and the channel count it shows for automatic.
void setSpeakers(int speakers);
int outputChannels();

// Master volume as a linear gain (0 mutes).
void setGain(float gain);

// Audio device added, removed or changed; forwarded by the event pump.
void deviceEvent(const SDL_Event* event);

// The sound part of the performance line, counting since the last call.
std::string perfText();

// The queue length aimed at, in milliseconds (CVN_AUDIO_MS).
double targetMs();

// The open output stream, null without one: for diagnostics and tests, which look at it through SDL.
SDL_AudioStream* outputStream();

}  // namespace rt::audio
