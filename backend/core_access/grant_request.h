#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "core_access/core_check.h"

namespace tarno {

// How the panel asks for the capability: the authorisation program (pkexec)
// and the package's helper that sets it.
struct GrantPrograms {
  std::string authorise;
  std::string helper;
};

// Where the helper is installed, relative to the program's folder.
extern const char* const kGrantHelperRelativeDir;

// "tarno-gui-grant-core" beside this program (a build tree), else in the
// library directory relative to it (an installed tree); nullopt when neither
// is there. The path has no "." or ".." in it, so that it is the form the
// polkit action names.
std::optional<std::string> find_grant_helper();
// The same, for the program at `self` (an absolute path).
std::optional<std::string> find_grant_helper_for(const std::string& self);

inline constexpr const char* kGrantedText = "Granted: the core can now create its tunnel device.";

// Runs `{authorise} {helper} {path} {device} {inode}` for the file the check
// found and waits for it (the user answers an authorisation dialog
// meanwhile). true: granted; false: the user cancelled the authorisation
// (pkexec's exit status 126), which is no error. Errors: the first line the
// helper or pkexec wrote on standard error, else "The capability was not
// granted (exit status N)"; "Failed to run {program}: …" when it could not
// start. Blocks: run it off the window's thread.
Result<bool> request_grant(const GrantPrograms& programs, const CoreFile& core);

}  // namespace tarno
