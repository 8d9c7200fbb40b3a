#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "files/file_io.h"

namespace tarno {

// A file rewritten in place passes through states that are neither its old
// content nor its new one. Before the first byte is overwritten, the whole
// old content and the new one are saved and synced here, with the file's
// absolute path and identity (see file_identity.h); once the new content is
// synced the copy goes. A copy still present means the rewrite was cut
// short: the file gets its old content back, at the next change of that
// file, the next read of it by this program or the next start, through
// whichever name reaches it (another hard link, a bind mount's source; the
// file system mounted again), but only when it is known to be that file and
// holds a state the rewrite could have left. A file changed since is left
// alone and its copy set aside (renamed to "….stale"), as is said on
// standard error.
//
// A file that is written without being read (a log saved over a file its
// user may only write) has no old content to save: its copy holds the new
// content and the old length, and a cut rewrite is completed instead.
//
// The copies hold keys and settings, so they live in the user's own state folder,
// "$XDG_STATE_HOME/<application id>/journal" (else "~/.local/state/…"), mode
// 0600 in folders of mode 0700; a folder or copy that is a link, another
// user's or open to others is not trusted.

// That folder's path; empty when neither variable gives one.
std::string rewrite_journal_folder();

// The saved copy for one rewrite under way.
class RewriteJournal {
 public:
  RewriteJournal() = default;
  RewriteJournal(const RewriteJournal&) = delete;
  RewriteJournal& operator=(const RewriteJournal&) = delete;

  // Saves `old_content`, the whole content of the open `file`, and
  // `new_content`, what it is about to be rewritten to, and syncs them.
  // Returns 0 or errno; `*folder` is then the folder that could not be
  // written (for the message).
  int begin(const OpenFile& file, std::string_view old_content, std::string_view new_content,
            std::string* folder);

  // Saves only `new_content`, for a file that is not read: a cut rewrite
  // of it is completed rather than undone. Returns as begin() does.
  int begin_completion(const OpenFile& file, std::string_view new_content, std::string* folder);

  // The file holds its new content, synced: the copy is removed.
  void finish();

 private:
  int save(const OpenFile& file, std::size_t old_size, const std::string_view* old_content,
           std::string_view new_content, std::string* folder);

  UniqueFd folder_;
  std::string name_;
};

// Whether `current` is a content that write_over, rewriting `old_content` as
// `new_content`, or its writing back of `old_content` after a failure, can
// leave when cut short at any byte.
bool rewrite_could_leave(std::string_view current, std::string_view old_content,
                         std::string_view new_content);

// Whether `current` is a content that overwriting a file of `old_size` bytes
// with `new_content` from its start, in order, and cutting it last, can
// leave when cut short at any byte.
bool completion_could_leave(std::string_view current, std::size_t old_size,
                            std::string_view new_content);

// Whether a copy of the open `file`, made through any of its names, is in
// the journal: a rewrite of it was cut short, or is under way in another
// thread or process.
bool has_interrupted_rewrite(const OpenFile& file);

// Gives the open `file` (for reading and writing) its old content back when
// a rewrite of it was cut short (completes it, for a copy of the new content
// alone: then `file` may be open for writing only), and removes the copy.
// The caller holds the file's lock. Returns 0 or errno (the copy then stays).
int restore_interrupted_rewrite(const OpenFile& file);

// At start-up: every copy left by a rewrite cut short goes back to its file
// (or completes it), opened by the path the copy was made through and judged
// as above. A copy whose file cannot be found or is not
// known to be the same stays for a later start or change. Returns how many
// files got their old content back.
int restore_interrupted_rewrites();

}  // namespace tarno
