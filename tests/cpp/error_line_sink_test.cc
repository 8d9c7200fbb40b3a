/*
 * Checks that ErrorLineSink notes the text of the last standard error line in a shared
 * LastErrorLine while it hands the events it gets, single or batched, on to the next sink
 * unchanged.
 */
#include "events/error_line_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_sink.h"

namespace tarno {
namespace {

TEST(ErrorLineSink, NotesTheLastErrorLineAndPassesEverythingOn) {
  auto next = std::make_shared<testing::RecordingSink>();
  auto last = std::make_shared<LastErrorLine>();
  ErrorLineSink sink(next, last);
  EXPECT_EQ(last->get(), std::nullopt);

  sink.emit(kVpnLogEvent, R"("[OUT] starting")");
  sink.emit(kVpnLogEvent, R"("[LOG] usage")");
  EXPECT_EQ(last->get(), std::nullopt) << "only standard error counts";

  sink.emit(kVpnLogEvent, R"("[ERR] error: \"auth\" rejected")");
  const std::vector<std::string> batch = {R"("[ERR] first")", R"("[ERR] second")",
                                          R"("[OUT] after")", R"("")"};
  sink.emit_each(kVpnLogEvent, batch);
  // The note is the JSON string decoded, with its [ERR] mark removed. The [OUT] line and the empty
  // payload later in the batch do not clear it.
  EXPECT_EQ(last->get(), "second");
  // Another event that looks like one is not a log line.
  sink.emit(kVpnStatusEvent, R"("[ERR] not a line")");
  EXPECT_EQ(last->get(), "second");

  // Lines sent singly and in a batch arrive in the order they were emitted.
  EXPECT_EQ(next->payloads(kVpnLogEvent),
            (std::vector<std::string>{R"("[OUT] starting")", R"("[LOG] usage")",
                                      R"("[ERR] error: \"auth\" rejected")", R"("[ERR] first")",
                                      R"("[ERR] second")", R"("[OUT] after")", R"("")"}));
  EXPECT_EQ(next->payloads(kVpnStatusEvent), std::vector<std::string>{R"("[ERR] not a line")"});
}

}  // namespace
}  // namespace tarno
