// Failures of the outputs' system calls made to order, so that what a refusal leaves
// behind can be seen: the flush before a report's rename, the clean-up after a late
// failure, the named temporary file where unnamed ones are not offered. The environment
// variable TXB_FAIL names calls and the error each then gives, every time it is made:
//
//   TXB_FAIL=fsync:EIO
//   TXB_FAIL=tmpfile:EOPNOTSUPP,rename:EXDEV
//
// Calls: tmpfile (open with O_TMPFILE), fsync, linkat, rename. Errors: EIO, ENOSPC,
// EDQUOT, EROFS, EXDEV, EPERM, EACCES, EOPNOTSUPP, EISDIR, ENOENT, or a number. Read once,
// at start, and ignored where the program runs with privileges it was given
// (secure_getenv), so that it is a seam for tests and for the bench image's own
// builds, which cannot be wrapped from outside, and never something another user can
// make a privileged run do.
#pragma once

enum FaultCall { fault_tmpfile, fault_fsync, fault_linkat, fault_rename, fault_calls };

// Reads TXB_FAIL; an entry that names no call or no error is left out.
void faults_read();
// The errno `call` fails with, 0 for none. Async-signal-safe.
int fault_of(FaultCall call);
