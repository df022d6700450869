// The sound library's DSP program, emulated at high level: the mailbox protocol and the command lists that mix
// the voices and write the finished frames, plus the discrete rear channels kept for the host output.
#pragma once

#include <cstdint>
#include <string>

namespace rt {

struct Ctx;
namespace state {
struct Writer;
struct Reader;
}  // namespace state

// One CPU-to-DSP mail for the sound library's program; true when reply must be posted back with the interrupt.
bool sonvekDspMail(uint32_t mail, uint32_t& reply);

// The 8 discrete channels (160 frames x FL FR SL SR BL BR SiL SiR, frame-major) of the output block whose
// stereo bytes the audio DMA plays; null unless frames is 160 and a recent output matches.
const int16_t* sonvekDiscreteBlock(const uint8_t* data, uint32_t frames);

// "%llu lists, %llu voice frames" since the last call.
std::string sonvekDspStats();

// The "SONV" section: the announced list size and the expected-list flag.
void sonvekSaveState(state::Writer& w);
void sonvekLoadState(state::Reader& r);

// Hook on the library's command-list builder: ignores the library's lateness measure (r4).
void hle_salBuildCommandList(Ctx& ctx);

}  // namespace rt
