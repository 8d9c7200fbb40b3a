#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarno {

// The events waiting for the page: filled by any thread, emptied by the one
// thread that delivers them, batch by batch.
//
// Events are kept in order of arrival, so the events of each sending thread
// stay in the order that thread sent them. Consecutive events of one name
// and one stamp share a group, whose payloads are stored as one JSON array
// body ("p1,p2,p3"), ready to be handed on without being serialised again.
//
// The payload held is bounded: when it passes the cap, the oldest pending
// "vpn-log" events are dropped, a group at a time (the page keeps only the
// newest lines anyway). Other events are never dropped. The first "vpn-log"
// event delivered after a drop is a notice in log-line form saying how many
// lines were skipped. Senders never wait for the deliverer beyond one short
// lock.
//
// Thread-safe.
class EventBacklog {
 public:
  // Enough for a burst of a million short lines to pass whole, while a flood
  // of any length keeps the process within a few tens of MiB of idle.
  static constexpr size_t kDefaultCapBytes = 32 * 1024 * 1024;
  // Groups grow to about this size; also the unit in which lines are dropped.
  static constexpr size_t kDefaultGroupBytes = 16 * 1024;

  struct Group {
    std::string event;
    std::uint64_t stamp = 0;  // the listeners' stamp when the events were sent
    std::string payloads;     // JSON texts joined by commas
    size_t count = 0;         // number of events
  };

  explicit EventBacklog(size_t cap_bytes = kDefaultCapBytes,
                        size_t group_bytes = kDefaultGroupBytes);

  // Any thread. Appends one event per payload, in order. Returns true when
  // the deliverer is idle and must be woken to take() again; it is woken once.
  bool push(std::string_view event, std::uint64_t stamp, std::span<const std::string> payloads);

  // The deliverer. The oldest pending groups, in order: at least one, and no
  // more than `max_bytes` of payload beyond the first. Empty when nothing is
  // pending; the deliverer is then idle until a push says to wake it.
  std::vector<Group> take(size_t max_bytes);

  // Drops everything pending, and the count of skipped lines with it.
  void clear();

  size_t pending_bytes() const;
  // Lines dropped so far over the whole run.
  std::uint64_t dropped_total() const;

 private:
  void drop_oldest_logs_locked();
  Group notice_locked(std::uint64_t stamp) const;

  const size_t cap_bytes_;
  const size_t group_bytes_;
  mutable std::mutex mutex_;
  std::deque<Group> groups_;         // guarded by mutex_
  size_t pending_bytes_ = 0;         // guarded by mutex_
  std::uint64_t skipped_ = 0;        // guarded by mutex_: lines dropped since the last notice
  std::uint64_t skipped_stamp_ = 0;  // guarded by mutex_: stamp of the newest line dropped
  std::uint64_t dropped_total_ = 0;  // guarded by mutex_
  bool deliverer_idle_ = true;       // guarded by mutex_
};

// The log line shown in place of `count` lines the window had to skip, as a
// JSON string.
std::string skipped_lines_notice(std::uint64_t count);

}  // namespace tarno
