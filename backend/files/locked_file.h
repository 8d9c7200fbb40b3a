#pragma once

#include <errno.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/file_lock.h"
#include "files/file_io.h"

namespace tarno {

// Whether the name the file was opened by still is that file: a change that
// waited for another's lock may find it replaced by then.
bool still_named(const OpenFile& file);

// Opens `path` as open_regular_file does, for a change, and takes the file's
// lock once the file the name leads to is the one locked; then mends a
// rewrite of it cut short, so the change starts from its old content (or,
// opened for writing only, from the completed new one). Returns 0, an errno
// value or one of open_regular_file's refusals.
int open_for_change(const std::string& path, int flags, mode_t create_mode, OpenFile* out,
                    mode_t* refused_type);

// For a reader of the open `file`: when the journal holds a copy of it (a
// rewrite cut short, or one under way elsewhere), opens it again for writing
// by the same folder and name, waits for its lock and mends it, so that what
// is read next through `file` is its old or its new content. Returns 0 when
// there was nothing to mend or it was mended, else errno: a reader that may
// not write the file (EACCES, EROFS) cannot mend it, and reads it as it is;
// EWOULDBLOCK when another held the lock longer than `limit`.
int mend_before_reading(const OpenFile& file, std::chrono::milliseconds limit = kFileLockWait);

// Opens `path` for reading as open_regular_file does, mends a rewrite of it
// cut short (mend_before_reading) and takes the file's lock shared, the one
// its writers take exclusively, so that no rewrite in place by this program
// is under way while it is read. Returns 0, an errno value or one of
// open_regular_file's refusals. With 0, `*unsettled` is 0 when the file is
// locked and no rewrite of it is cut short, else why not: EACCES, EPERM or
// EROFS for a reader that may not write the file and so cannot mend it,
// EWOULDBLOCK when a lock was held longer than kFileLockWait (the mend and
// the shared lock wait that long together), another errno; the file is then
// open to be read as it is.
int open_for_reading(const std::string& path, OpenFile* out, mode_t* refused_type, int* unsettled);

// Whether a reader may use a file that open_for_reading left `unsettled`:
// only one it could not mend for want of permission to write it.
inline bool readable_as_it_is(int unsettled) {
  return unsettled == 0 || unsettled == EACCES || unsettled == EPERM || unsettled == EROFS;
}

// What keeps a file unsettled, for a message: a lock held too long is said
// to be another program's change.
std::string unsettled_text(int err);

}  // namespace tarno
