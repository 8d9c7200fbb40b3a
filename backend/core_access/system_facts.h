#pragma once

#include <string>

#include "base/result.h"
#include "core_access/core_check.h"
#include "core_access/tunnel_capability.h"

namespace tarno {

// The regular file `path` leads to (links followed, the result's path has
// none), its set-user-ID bit and owner, its file capabilities (libcap) and
// whether its file system is mounted nosuid. Errors: "Cannot read {path}:
// {system error}", "{path} is not a regular file".
Result<CoreFile> inspect_core_file(const std::string& path);

// This process's credentials, which a core started from it inherits.
PanelCredentials read_panel_credentials();

}  // namespace tarno
