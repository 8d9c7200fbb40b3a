#include "commands/core_access_commands.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core_access/core_check.h"
#include "core_access/grant_request.h"

namespace tarno {
namespace {

CoreCheckSources sources_of(const CommandContext& c) {
  return c.core_check_sources ? *c.core_check_sources : system_core_check_sources();
}

// `job` on `queue`, its result to `done` on the loop's thread; without a
// queue, both now.
template <typename T>
void off_loop(BackgroundQueue* queue, std::function<T()> job, std::function<void(T)> done) {
  if (!queue) return done(job());
  queue->run<T>(std::move(job), std::move(done));
}

}  // namespace

void check_core_command(const CommandContext& c, std::function<void(Reply)> done) {
  off_loop<std::string>(
      c.core_check_queue,
      [sources = sources_of(c)] { return core_check_json(check_core(sources)); },
      [done = std::move(done)](std::string json) { done(Reply::success(std::move(json))); });
}

void grant_core_command(const CommandContext& c, std::function<void(Reply)> done) {
  if (!c.grant_programs || c.grant_programs->helper.empty()) {
    return done(Reply::failure("The grant helper tarno-gui-grant-core is not installed"));
  }
  off_loop<Reply>(
      c.grant_queue,
      [sources = sources_of(c), programs = *c.grant_programs] {
        const CoreCheck check = check_core(sources);
        if (!check.file) return Reply::failure(check.problem);
        // No password asked for a capability that could not take effect.
        if (!check.can_create_tunnel() && !check.grant_would_help()) {
          return Reply::failure(check.problem);
        }
        const Result<bool> granted = request_grant(programs, *check.file);
        if (!granted) return Reply::failure(granted.error());
        if (!granted.value()) return Reply::success("null");
        // Set is not enough: a nosuid mount or a core that is not the one
        // granted would leave it unable, so the claim rests on a new check.
        const CoreCheck after = check_core(sources);
        if (after.can_create_tunnel()) return Reply::success(nlohmann::json(kGrantedText).dump());
        return Reply::failure(after.problem.empty() ? lacks_capability_text(after.located)
                                                    : after.problem);
      },
      std::move(done));
}

void recheck_core(const CommandContext& c) {
  // Only where it cannot hold up the start that asks for it.
  if (!c.core_check_queue) return;
  off_loop<std::string>(
      c.core_check_queue,
      [sources = sources_of(c)] { return core_check_json(check_core(sources)); },
      [app = c.app](std::string json) {
        if (app) app->emit(kCoreCheckEvent, std::move(json));
      });
}

}  // namespace tarno
