// The --speaker file: the tones a run played, as a RIFF WAVE file (wav.cpp).
#pragma once

#include <cstddef>

#include "platform/speaker.h"

// Writes the WAV file of `count` tones (in order of time) to the open file `fd`, from
// time 0 to the end of the last tone. False when the file took not all of it.
bool wav_write(int fd, const SimTone* tones, std::size_t count);
