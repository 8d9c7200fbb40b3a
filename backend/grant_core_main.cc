// tarno-gui-grant-core: gives the core program CAP_NET_ADMIN. Run as root
// through pkexec under the package's own polkit action; no GTK, no shell.
//
//   tarno-gui-grant-core PATH DEVICE INODE
//
// Exit status 0 once the capability is set, 1 when refused or failed (the
// reason on standard error), 2 for wrong arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core_access/grant_target.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  tarno::Result<tarno::GrantTarget> target = tarno::parse_grant_args(args);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().c_str());
    return 2;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tarno-gui-grant-core must run as root (through pkexec)\n");
    return 1;
  }
  // pkexec names the user who authorised; root running it directly sets none.
  const char* pkexec_uid = std::getenv("PKEXEC_UID");
  const tarno::Result<uid_t> caller =
      tarno::grant_caller(pkexec_uid ? std::optional<std::string>(pkexec_uid) : std::nullopt);
  if (!caller) {
    std::fprintf(stderr, "%s\n", caller.error().c_str());
    return 1;
  }
  const tarno::Result<void> granted =
      tarno::grant_tunnel_capability(target.value(), caller.value());
  if (!granted) {
    std::fprintf(stderr, "%s\n", granted.error().c_str());
    return 1;
  }
  return 0;
}
