#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tarno {

// A file rewritten in place passes through states that are neither its old
// content nor its new one. Before the first byte is overwritten, the whole
// old content is saved and synced here, with the file's identity (device and
// inode), size and path; once the new content is synced the copy goes. A
// copy still present means the rewrite was cut short: the file gets its old
// content back, at the next change of that file or at the next start.
//
// The copies hold keys, so they live in the user's own state folder,
// "$XDG_STATE_HOME/<application id>/journal" (else "~/.local/state/…"), mode
// 0600 in folders of mode 0700.

// That folder's path; empty when neither variable gives one.
std::string rewrite_journal_folder();

// The saved copy for one rewrite under way.
class RewriteJournal {
 public:
  RewriteJournal() = default;
  RewriteJournal(const RewriteJournal&) = delete;
  RewriteJournal& operator=(const RewriteJournal&) = delete;

  // Saves `old_content`, the whole content of the file with status `status`
  // found at `path`, and syncs it. Returns 0 or errno; `*folder` is then the
  // folder that could not be written (for the message).
  int begin(const struct stat& status, const std::string& path, std::string_view old_content,
            std::string* folder);

  // The file holds its new content, synced: the copy is removed.
  void finish();

 private:
  UniqueFd folder_;
  std::string name_;
};

// Gives the file open (for writing) as `fd`, with status `status`, its old
// content back when a rewrite of it was cut short, and removes the copy.
// The caller holds the file's lock. Returns 0 or errno (the copy then stays).
int restore_interrupted_rewrite(int fd, const struct stat& status);

// At start-up: every copy left by a rewrite cut short goes back to its file,
// found by its path and accepted only when it still is the same file (by
// device and inode). A copy whose file is gone or replaced is removed; one
// whose file cannot be opened now stays for the next start. Returns how many
// files got their old content back.
int restore_interrupted_rewrites();

}  // namespace tarno
