/*
 * Checks the queue that holds events between the threads that send them and the one that delivers
 * them. A push joins payloads into groups by event name and stamp, and a take hands out groups
 * from the front up to a byte limit. Over the cap the oldest log groups go and a notice with their
 * count stands in for them, while statuses stay. A table of scripted steps covers grouping, limits
 * and notices; the other tests cover clearing, wakes, the cap under load and several threads.
 */
#include "events/event_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/event_sink.h"

namespace tarno {
namespace {

using Payloads = std::vector<std::string>;

constexpr std::string_view kLog = kVpnLogEvent;
constexpr std::string_view kStatus = kVpnStatusEvent;

// "vpn-log@1[a,b] vpn-status@1[s]": one word per group.
std::string render(const std::vector<EventBacklog::Group>& batch) {
  std::string out;
  for (const auto& g : batch) {
    if (!out.empty()) out += ' ';
    out += g.event + "@" + std::to_string(g.stamp) + "[" + g.payloads + "]";
  }
  return out;
}

std::string notice(std::uint64_t skipped) { return skipped_lines_notice(skipped); }

// One step of a case: a push, or a take whose result is checked.
struct Step {
  std::string_view event;  // empty: take
  std::uint64_t stamp = 1;
  Payloads payloads;
  std::string expected;  // for a take
  size_t max_bytes = SIZE_MAX;
};

Step push(std::string_view event, std::uint64_t stamp, Payloads payloads) {
  return {event, stamp, std::move(payloads), {}, 0};
}
Step take(std::string expected, size_t max_bytes = SIZE_MAX) {
  return {{}, 0, {}, std::move(expected), max_bytes};
}

struct Case {
  const char* name;
  size_t cap_groups;  // cap: this many groups of one short line, and half of one more
  size_t group_bytes;
  std::vector<Step> steps;
};

// What one group of one short payload holds against the cap.
size_t one_group_bytes(size_t group_bytes) {
  // Asks a backlog that cannot reach its cap, so the cases do not depend on how the bytes are
  // counted.
  EventBacklog probe(SIZE_MAX, group_bytes);
  probe.push(kLog, 1, Payloads{"1"});
  return probe.pending_bytes();
}

// With a group size of 3, "a,b" fills a group and c opens the next. A take with limit 0 still
// returns one group, and a limit of 4 lets through bb and cc at 2 bytes each. After a drop, the
// notice takes the stamp of the log line it precedes; when the batch has no log line, it goes at
// the end with the log's stamp, as in the last case, where it shows 3 and not the status's 4.
const Case kCases[] = {
    {"GroupsByNameAndStampInOrder",
     100,
     1024,
     {push(kLog, 1, {"a", "b"}), push(kStatus, 1, {"s"}), push(kLog, 1, {"c"}),
      push(kLog, 2, {"d"}), take("vpn-log@1[a,b] vpn-status@1[s] vpn-log@1[c] vpn-log@2[d]"),
      take("")}},
    {"GroupsCloseAtTheirSize",
     100,
     3,
     {push(kLog, 1, {"a", "b", "c", "d"}), take("vpn-log@1[a,b] vpn-log@1[c,d]")}},
    {"TakeStopsAtTheByteLimitButTakesOneGroup",
     100,
     1,
     {push(kLog, 1, {"aa", "bb", "cc"}), take("vpn-log@1[aa]", 0),
      take("vpn-log@1[bb] vpn-log@1[cc]", 4), take("")}},
    {"OldestLogsDroppedAtTheCapWithANotice",
     3,
     1,
     {push(kLog, 1, {"1", "2", "3", "4", "5"}),
      take("vpn-log@1[" + notice(2) + "] vpn-log@1[3] vpn-log@1[4] vpn-log@1[5]"), take("")}},
    {"StatusNeverDropped",
     3,
     1,
     {push(kStatus, 1, {"s1"}), push(kLog, 1, {"1", "2", "3"}), push(kStatus, 1, {"s2"}),
      take("vpn-status@1[s1] vpn-log@1[" + notice(2) + "] vpn-log@1[3] vpn-status@1[s2]")}},
    {"StatusOverTheCapKept",
     2,
     1,
     {push(kStatus, 1, {"s1", "s2", "s3"}),
      take("vpn-status@1[s1] vpn-status@1[s2] vpn-status@1[s3]")}},
    {"NoticeRightBeforeTheFirstLineAfterTheDrop",
     3,
     1,
     {push(kLog, 1, {"1"}), push(kStatus, 1, {"s"}), push(kLog, 2, {"2", "3"}),
      take("vpn-status@1[s] vpn-log@2[" + notice(1) + "] vpn-log@2[2] vpn-log@2[3]")}},
    {"NoticeAtTheEndWhenTheBatchHasNoLine",
     2,
     1,
     {push(kStatus, 1, {"s"}), push(kLog, 3, {"1", "2"}),
      take("vpn-status@1[s] vpn-log@3[" + notice(1) + "]", 0), take("vpn-log@3[2]"), take("")}},
    {"NoticeComesOncePerDrop",
     2,
     1,
     {push(kLog, 1, {"1", "2", "3"}),
      take("vpn-log@1[" + notice(1) + "] vpn-log@1[2] vpn-log@1[3]"), push(kLog, 1, {"4"}),
      take("vpn-log@1[4]"), push(kLog, 1, {"5", "6", "7"}),
      take("vpn-log@1[" + notice(1) + "] vpn-log@1[6] vpn-log@1[7]")}},
    {"DropWhileABatchIsOut",
     2,
     1,
     {push(kLog, 1, {"1", "2"}), take("vpn-log@1[1]", 0), push(kLog, 1, {"3", "4"}),
      take("vpn-log@1[" + notice(1) + "] vpn-log@1[3] vpn-log@1[4]")}},
    {"EverythingDroppedLeavesTheNotice",
     1,
     1,
     {push(kLog, 3, {"1", "2"}), push(kStatus, 4, {"s"}),
      take("vpn-status@4[s] vpn-log@3[" + notice(2) + "]"), take("")}},
};

TEST(EventBacklog, Table) {
  for (const Case& c : kCases) {
    const size_t group = one_group_bytes(c.group_bytes);
    // The half group is slack for payloads a byte or so longer. At cap_groups 3 the limit is 3.5
    // groups: three fit, and a fourth pushes the oldest log group out.
    EventBacklog backlog(c.cap_groups * group + group / 2, c.group_bytes);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (!s.event.empty()) {
        backlog.push(s.event, s.stamp, s.payloads);
      } else {
        EXPECT_EQ(render(backlog.take(s.max_bytes)), s.expected) << c.name << ", step " << i;
      }
    }
  }
}

TEST(EventBacklog, ClearDropsEventsAndTheSkipCount) {
  // Room for one and a half groups, so the second line drops the first and leaves a skip count for
  // clear to reset.
  EventBacklog backlog(one_group_bytes(1) * 3 / 2, 1);
  backlog.push(kLog, 1, Payloads{"1", "2"});
  backlog.clear();
  EXPECT_EQ(backlog.pending_bytes(), 0u);
  EXPECT_EQ(render(backlog.take(SIZE_MAX)), "");
  backlog.push(kLog, 1, Payloads{"3"});
  EXPECT_EQ(render(backlog.take(SIZE_MAX)), "vpn-log@1[3]");
}

// push returns true when the deliverer has to be woken. After that it returns false until a take
// comes back empty, which is what marks the deliverer idle again.
TEST(EventBacklog, WakesTheDelivererOnceWhenItIsIdle) {
  EventBacklog backlog;
  EXPECT_TRUE(backlog.push(kLog, 1, Payloads{"1"}));
  EXPECT_FALSE(backlog.push(kLog, 1, Payloads{"2"}));
  EXPECT_FALSE(backlog.take(SIZE_MAX).empty());
  // Still busy with that batch: the next take comes without a wake.
  EXPECT_FALSE(backlog.push(kLog, 1, Payloads{"3"}));
  EXPECT_FALSE(backlog.take(SIZE_MAX).empty());
  EXPECT_TRUE(backlog.take(SIZE_MAX).empty());
  EXPECT_TRUE(backlog.push(kStatus, 1, Payloads{"s"}));
  EXPECT_FALSE(backlog.push(kStatus, 1, Payloads{"s"}));
}

TEST(EventBacklog, PendingBytesStayNearTheCap) {
  constexpr size_t kCap = 1 << 20;
  EventBacklog backlog(kCap);
  // A line is 50 bytes, so a thousand pushes of a thousand lines offer 50 MB to a 1 MiB cap.
  const Payloads lines(1000, "\"[OUT] a line of core output, much like any other\"");
  for (int i = 0; i < 1000; ++i) {
    backlog.push(kLog, 1, lines);
    ASSERT_LE(backlog.pending_bytes(), kCap);
  }
  // The lower bound catches dropping much more than needed: less than two default groups of room
  // may be left.
  EXPECT_GT(backlog.pending_bytes(), kCap - 2 * EventBacklog::kDefaultGroupBytes);
}

// Senders on several threads, a deliverer taking small batches, and a cap
// small enough to drop: each sender's events arrive in its order, no status
// is lost, and every log line is delivered or counted by a notice.
TEST(EventBacklog, ThreadsKeepTheirOrderAndOnlyLogLinesAreDropped) {
  // 64 MiB and 64 KiB: the sums must hold at both, and the smaller one must drop lines.
  for (const size_t cap : {size_t{64} << 20, size_t{64} << 10}) {
    EventBacklog backlog(cap, 1024);
    constexpr int kSenders = 3;
    constexpr int kPerSender = 60'000;
    std::atomic<int> running{kSenders};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&, t] {
        Payloads batch;
        for (int i = 0; i < kPerSender; ++i) {
          batch.push_back(nlohmann::json(std::to_string(t) + " " + std::to_string(i)).dump());
          // Thread 0 sends statuses; the others log, in pieces of varying size.
          if (batch.size() > static_cast<size_t>(i % 7)) {
            // The first push comes at i = 0 with one payload, the later ones at multiples of 7
            // with seven.
            backlog.push(t == 0 ? kStatus : kLog, 1, batch);
            batch.clear();
          }
        }
        // 59,997 is the last multiple of 7 below 60,000, so two payloads are left over here.
        backlog.push(t == 0 ? kStatus : kLog, 1, batch);
        // Counted down after the last push, so once the delivering loop sees 0 nothing more will
        // be added.
        --running;
      });
    }
    std::vector<int> last(kSenders, -1);
    int statuses = 0;
    std::uint64_t logs = 0, skipped = 0;
    const auto deliver = [&](const std::vector<EventBacklog::Group>& batch) {
      for (const auto& g : batch) {
        for (const auto& payload : nlohmann::json::parse("[" + g.payloads + "]")) {
          const std::string text = payload.get<std::string>();
          // A notice starts with [LOG] and a space, 6 characters, and then the count; the senders'
          // own texts start with a digit.
          if (text.starts_with("[LOG] ")) {
            skipped += std::stoull(text.substr(6));
            continue;
          }
          const int sender = std::stoi(text);
          const int n = std::stoi(text.substr(text.find(' ') + 1));
          // Greater, not next in line: dropped log lines leave gaps. Starting from -1 lets number
          // 0 pass.
          ASSERT_GT(n, last[sender]) << "sender " << sender;
          ASSERT_EQ(g.event, sender == 0 ? kStatus : kLog);
          last[sender] = n;
          if (sender == 0) {
            ++statuses;
          } else {
            ++logs;
          }
        }
      }
    };
    while (running > 0) deliver(backlog.take(4096));
    for (auto& s : senders) s.join();
    for (auto batch = backlog.take(4096); !batch.empty(); batch = backlog.take(4096))
      deliver(batch);
    EXPECT_EQ(statuses, kPerSender);
    // Two log senders make 120,000 lines, each either delivered or counted as skipped.
    EXPECT_EQ(logs + skipped, std::uint64_t{kSenders - 1} * kPerSender) << "cap " << cap;
    if (cap < (1 << 20)) {
      EXPECT_GT(skipped, 0u);
    }
  }
}

}  // namespace
}  // namespace tarno
