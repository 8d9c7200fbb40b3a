#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "files/file_io.h"
#include "files/rewrite_journal.h"
#include "test_fixtures.h"

namespace tarno::testing {

// A keys file rewritten in place from kCutOld to kCutNew, and kCutNew
// written over kCutOld up to its 19th byte, as a kill inside a write leaves it.
inline const std::string kCutOld = "tarno-aaaa\ntarno-bbbb\ntarno-cccc\n";
inline const std::string kCutNew = "tarno-aaaa\ntarno-cccc\n";
inline const std::string kCutTorn = kCutNew.substr(0, 19) + kCutOld.substr(19);

// Writes kCutOld at `path`, saves the journal's copy for its rewrite to
// kCutNew, then leaves the file torn as kCutTorn, the copy never finished.
// `*status` (when given) is the file's status as the copy was made. False
// when the copy could not be begun.
inline bool leave_a_cut_rewrite(const std::string& path, struct stat* status = nullptr) {
  write_file(path, kCutOld);
  {
    OpenFile file;
    mode_t type = 0;
    RewriteJournal journal;
    std::string folder;
    if (open_regular_file(path, O_RDWR, 0, &file, &type) != 0 ||
        journal.begin(file, kCutOld, kCutNew, &folder) != 0) {
      return false;
    }
    if (status) *status = file.status;
  }
  write_file(path, kCutTorn);
  return true;
}

}  // namespace tarno::testing
