#include "vpn/kept_core_command.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "keeper/takeover.h"
#include "process/stream_output.h"
#include "vpn/core_keeping.h"
#include "vpn/start_core.h"
#include "vpn/stop_core.h"

namespace tarno {
namespace {

void say(const std::string& line) { std::fprintf(stderr, "tarno-gui: %s\n", line.c_str()); }

}  // namespace

std::optional<VpnStatus> kept_core_status(const std::string& socket_dir) {
  const Deadline search_by = deadline_in(kKeeperSearchMs);
  std::optional<VpnStatus> unreachable;
  for (const KeeperSocket& socket : keeper_sockets(socket_dir)) {
    bool stale = false;
    Result<CoreOffer> offer = peek_offer(socket.path, ::geteuid(), &stale,
                                         std::min(search_by, deadline_in(kKeeperAnswerMs)));
    if (offer) {
      if (offer.value().ended) continue;  // last words are the next panel's
      const MonotonicClock::time_point started{std::chrono::nanoseconds(offer.value().started_ns)};
      const auto now = MonotonicClock::now();
      const auto uptime =
          now > started ? std::chrono::duration_cast<std::chrono::seconds>(now - started).count()
                        : 0;
      return VpnStatus{true, offer.value().mode, static_cast<std::uint64_t>(uptime)};
    }
    if (!unreachable && !stale && socket_names_live_core(socket) &&
        offer.error().find("belongs to another user") == std::string::npos) {
      unreachable = VpnStatus{};
      unreachable->unreachable_core = unreachable_core_text({socket.pid, offer.error()});
    }
  }
  return unreachable;
}

Result<bool> disconnect_kept_core(const std::string& socket_dir) {
  TakeoverScan scan = take_over_kept_core(socket_dir, ::geteuid(), [](const std::string&) {});
  if (!scan.taken) {
    if (scan.unheld.empty()) return false;
    return Error{unreachable_core_text(scan.unheld.front())};
  }
  TakenCore& taken = *scan.taken;
  // Last words are left for the next panel: not confirmed, still kept.
  if (taken.offer.ended) {
    if (scan.unheld.empty()) return false;
    return Error{unreachable_core_text(scan.unheld.front())};
  }
  StateMutex state;
  const MonotonicClock::time_point started{std::chrono::nanoseconds(taken.offer.started_ns)};
  // The keeper stays with the core: this process is its panel until the
  // core has ended, so a stop that fails or is cut short (this process
  // ending) leaves the core kept as before.
  if (Result<void> confirmed = confirm_takeover(taken); !confirmed) {
    return Error{confirmed.error()};
  }
  Result<void> adopted =
      adopt_core(nullptr, state, CoreProcess::adopted(std::move(taken.pidfd), taken.offer.pid),
                 taken.offer.mode, started, nullptr, nullptr, {}, KeeperLink(std::move(taken.link)),
                 std::move(taken.claim));
  if (!adopted) return Error{adopted.error()};
  try {
    // Read and dropped, so a core that says something as it stops never
    // waits on a full pipe.
    stream_taken_output(nullptr, std::move(taken.stdout_pipe), "", std::move(taken.stderr_pipe),
                        "");
  } catch (const std::system_error& e) {
    say("the core's output cannot be read: " + std::string(e.what()));
  }
  Result<void> stopped = stop_vpn(nullptr, state);
  if (!stopped) return Error{stopped.error()};
  return true;
}

}  // namespace tarno
