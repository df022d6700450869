// Host audio output of the game's sound.
#pragma once

namespace rt::audio {

// Opens the output stream at the game's rate; without an audio device the game runs silent.
void init();

}  // namespace rt::audio
