#include "rt/hw/audio_out.h"

namespace rt::audio {

// No sound is produced yet.
void init() {}

}  // namespace rt::audio
