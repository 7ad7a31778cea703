// The --speaker file: the tones a run played, as a RIFF WAVE file (wav.cpp).
#pragma once

#include <cstddef>

#include "platform/internal/outputs.h"
#include "platform/speaker.h"

// Writes the WAV file of `count` tones (in order of time) to the open file, from time 0
// to the end of the last tone. False when the file took not all of it (the failure
// stays on the file).
bool wav_write(OutputFile* file, const SimTone* tones, std::size_t count);
