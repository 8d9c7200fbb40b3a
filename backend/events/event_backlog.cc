/*
 * Queues events in groups of joined payloads between the sending threads and the deliverer. push
 * extends the last group or opens another, sheds old log groups above the cap and says whether to
 * wake the deliverer; take moves whole groups out and adds the notice for what was shed. Under
 * mutex_, pending_bytes_ stays the sum of held_by over groups_, so each change to a group must
 * adjust it.
 */
#include "events/event_backlog.h"

#include <algorithm>

#include "base/event_sink.h"
#include "process/line_splitter.h"
#include "text/json_string.h"

namespace tarno {
namespace {

constexpr std::string_view kSkippedOne = " line skipped: the window fell behind the core";
constexpr std::string_view kSkippedMany = " lines skipped: the window fell behind the core";

// A new group starts this small, so a trickle of events holds little.
constexpr size_t kFirstGroupCapacity = 256;

// What a group costs the cap: the memory its texts hold.
size_t held_by(const EventBacklog::Group& g) { return g.payloads.capacity() + g.event.size(); }

}  // namespace

std::string skipped_lines_notice(std::uint64_t count) {
  std::string text = std::to_string(count);
  text += count == 1 ? kSkippedOne : kSkippedMany;
  std::string json;
  append_json_string(json, tagged_log_line(LogTag::kLog, text));
  return json;
}

EventBacklog::EventBacklog(size_t cap_bytes, size_t group_bytes)
    : cap_bytes_(cap_bytes), group_bytes_(group_bytes) {}

bool EventBacklog::push(std::string_view event, std::uint64_t stamp,
                        std::span<const std::string> payloads) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& payload : payloads) {
    // Only the last group may grow, which keeps arrival order: events a, b, a make three groups.
    // The 1 is for the comma. A payload above group_bytes_ gets a group to itself.
    if (groups_.empty() || groups_.back().event != event || groups_.back().stamp != stamp ||
        groups_.back().payloads.size() + 1 + payload.size() > group_bytes_) {
      Group& g = groups_.emplace_back(Group{std::string(event), stamp, {}, 0});
      g.payloads.reserve(std::max(kFirstGroupCapacity, payload.size()));
      pending_bytes_ += held_by(g);
    }
    Group& g = groups_.back();
    // Appending can enlarge the string's capacity, so the group's old cost comes off here and its
    // new cost goes on below.
    pending_bytes_ -= held_by(g);
    if (g.count > 0) g.payloads += ',';
    g.payloads += payload;
    ++g.count;
    pending_bytes_ += held_by(g);
  }
  if (pending_bytes_ > cap_bytes_) drop_oldest_logs_locked();
  // After an empty take, the first push returns true and later ones false until take comes up
  // empty again.
  const bool wake = deliverer_idle_;
  deliverer_idle_ = false;
  return wake;
}

void EventBacklog::drop_oldest_logs_locked() {
  auto it = groups_.begin();
  while (pending_bytes_ > cap_bytes_) {
    // The search goes on from the last erased group, as those before it are known not to be logs.
    it = std::find_if(it, groups_.end(), [](const Group& g) { return g.event == kVpnLogEvent; });
    if (it == groups_.end()) return;  // nothing left that may be dropped
    skipped_ += it->count;
    dropped_total_ += it->count;
    skipped_stamp_ = std::max(skipped_stamp_, it->stamp);
    pending_bytes_ -= held_by(*it);
    it = groups_.erase(it);
  }
}

std::vector<EventBacklog::Group> EventBacklog::take(size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Group> batch;
  if (groups_.empty() && skipped_ == 0) {
    deliverer_idle_ = true;
    return batch;
  }
  size_t bytes = 0;
  while (!groups_.empty()) {
    Group& g = groups_.front();
    // Groups are never split: with max_bytes 20 and groups of 30 and 5 bytes, the first goes
    // alone.
    if (!batch.empty() && bytes + g.payloads.size() > max_bytes) break;
    bytes += g.payloads.size();
    pending_bytes_ -= held_by(g);
    batch.push_back(std::move(g));
    groups_.pop_front();
  }
  if (skipped_ > 0) {
    // The notice goes right before the first line delivered after the drop.
    auto first_log = std::find_if(batch.begin(), batch.end(),
                                  [](const Group& g) { return g.event == kVpnLogEvent; });
    // With no log group in the batch, the notice goes last, under the newest dropped stamp; it may
    // be the whole batch.
    const std::uint64_t stamp = first_log != batch.end() ? first_log->stamp : skipped_stamp_;
    batch.insert(first_log,
                 Group{std::string(kVpnLogEvent), stamp, skipped_lines_notice(skipped_), 1});
    skipped_ = 0;
  }
  return batch;
}

void EventBacklog::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_.clear();
  pending_bytes_ = 0;
  // deliverer_idle_ stays as it is: a deliverer already woken finds nothing at its next take and
  // turns idle there.
  skipped_ = 0;
}

size_t EventBacklog::pending_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_bytes_;
}

std::uint64_t EventBacklog::dropped_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_total_;
}

}  // namespace tarno
