// The run's output files: the trace, the speaker file and the report (outputs.cpp).
//
// No output is lost silently. At start every output is opened before any is truncated,
// so that a refused start leaves every existing file as it was (and removes the files
// it made); two outputs on one file are refused; an output that would block at open (a
// FIFO with no reader) is refused, and one opened without blocking is set back to
// blocking, so that a slow reader is not taken for a failure. During the run every
// write and every close is checked, and the first failure of each output is kept with
// its errno; at exit a failure is reported on standard error and the exit status is
// exit_output_failed (74).
//
// A path's symbolic links are followed to the end, dangling ones too (an output through
// a dangling link creates the file the link names, as a shell's redirection does); the
// directory that then holds the file is opened once, and everything later (the file's
// open, its removal after a refused start, the report's temporary file and rename at
// exit) goes through that open directory, never through its name again.
#pragma once

#include <atomic>
#include <climits>
#include <csignal>
#include <cstddef>

#include "platform/exit_status.h"
#include "platform/sim.h"

struct OutputFile {
  const char* what;  // "trace file", "speaker file", "report file"
  const char* path;  // as given on the command line; null: not asked for
  int fd;            // open, or -1
  bool created;      // made by this start: removed again if the start is refused
  bool regular;      // a regular file: truncated once every output is open
  // The directory that holds the file, opened (O_PATH) at start, and the file's name in
  // it, every link followed; -1 and "" for standard output.
  int dir_fd;
  char base[NAME_MAX + 1];
  // The report only: written at exit to a temporary file in `dir_fd` and renamed over
  // `base`, or straight to fd (standard output, a FIFO, a device).
  bool atomic;
  bool to_stdout;  // --report - (or /dev/stdout, /proc/self/fd/1)
  // Named by one of the process's open descriptors (/dev/stderr, /proc/self/fd/N): fd is
  // a copy of it, written directly, never truncated.
  bool descriptor;
  // The errno of the first failed write or close, 0 while none failed. Set from the
  // tick's signal handler too (the trace), hence a lock-free atomic.
  std::atomic<int> error;
  // A link to the process's pending break: a write that would wait for a reader gives
  // way to it. Null: never.
  const volatile std::sig_atomic_t* break_pending;
};
static_assert(std::atomic<int>::is_always_lock_free);

struct Outputs {
  OutputFile trace, speaker, report;
  bool open;  // outputs_open succeeded and the exit has not finished them: a run started
};

// The first steps of platform_start, before anything is opened: a closed pipe or a size
// limit becomes a write failure (SIGPIPE and SIGXFSZ ignored), and descriptors 0 to 2
// that are closed are opened on /dev/null, so that no output file takes their place.
void outputs_prepare();

// Whether an output's path names standard output as "-" does: "-", /dev/stdout,
// /proc/self/fd/1 or a link to one. Only the report takes it (after the run's text).
bool names_stdout(const char* path);

// Refuses two outputs on one file: the same device and inode (devices such as /dev/null
// excepted), or, for a file not yet there, the same name in the same directory, links
// followed; standard output counts as an output. False, with a message naming both, for
// a bad command line.
bool outputs_check(const SimConfig& config, char* message, std::size_t size);

// Resets `o` and opens the outputs of `config` (outputs_check first); a write of each
// gives way to a break that `break_pending` shows. False, with a message, when one
// cannot be opened: nothing is truncated and what this start made is removed.
bool outputs_open(Outputs* o, const SimConfig& config,
                  const volatile std::sig_atomic_t* break_pending, char* message,
                  std::size_t size);
// A start refused after outputs_open: closes the files without writing and removes the
// ones this start made.
void outputs_abandon(Outputs* o);

// Writes all of `data`, or notes the failure: false once the file has failed (later
// writes are not tried). Async-signal-safe.
bool output_write(OutputFile* f, const void* data, std::size_t size);
// Closes the file, noting a failure of the close.
void output_close(OutputFile* f);
// Notes a failure (`error`, an errno) unless one is noted already. Async-signal-safe.
void output_fail(OutputFile* f, int error);
bool output_failed(const OutputFile* f);

// Whether any of the three outputs lost data.
bool outputs_failed(const Outputs* o);
// Appends to `line` what the exit's line says of each output that failed: "could not
// write the trace file 'f': reason; ". With `path` null, standard output.
void outputs_describe_failures(const Outputs* o, char* line, std::size_t size);
void output_describe_failure(char* line, std::size_t size, const char* what, const char* path,
                             int error);
// Closes the directories the outputs were opened through, at the end of the exit.
void outputs_close_directories(Outputs* o);
