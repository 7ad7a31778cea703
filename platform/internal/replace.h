// A file replaced whole (replace.cpp): its new text is written to a temporary file in
// the file's directory, put on the disk and renamed over it, so that a reader sees the
// old file or the new one, never half of one, and a run killed while writing leaves the
// old file as it was.
#pragma once

#include "platform/internal/outputs.h"

// The file being written. Where the file system offers unnamed files (O_TMPFILE) it is
// one, which gets a name only when written whole (linked through /proc/self/fd: linking
// it by its descriptor alone needs a capability the run no longer has), so that a run
// killed while writing leaves nothing behind. Elsewhere (FAT, no /proc) it is a new file
// with a temporary name.
struct Replacement {
  int fd = -1;
  bool unnamed = false;
  char name[16] = "";  // its name in the file's directory, once it has one
  char proc[32] = "";  // unnamed: its path in /proc/self/fd, to link it by
};

// Opens the temporary file in f's directory (dir_fd) as f's descriptor, with the
// permission bits of the file it replaces (never its set-user-ID, set-group-ID or sticky
// bits), or those a new file would get. False when it cannot be made: the failure is
// noted on `f`.
bool replace_begin(OutputFile* f, Replacement* r);

// After the new text is written through f's descriptor: flushes it to the disk, gives it
// its temporary name if it has none, closes it and renames it over f's name; what a
// failure left behind is removed. False when the file could not be replaced, the failure
// noted on `f` (the old file then stays as it was).
bool replace_finish(OutputFile* f, Replacement* r);
