#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "process/line_splitter.h"

namespace tarno {

// How a kept core ended while no panel ran: its last words go with it.
struct CoreEnd {
  std::optional<int> wait_status;  // as waitpid() reports it; none when unknown
  std::int64_t unix_seconds = 0;   // when the keeper saw it end, wall clock
};

// What a keeper hands over with its core, besides the descriptors (the two
// output pipes and a pidfd of the core, passed alongside; none when the core
// has ended) and the kept lines, which follow one frame each.
struct CoreOffer {
  pid_t pid = 0;
  std::string mode;             // "client" or "server"
  std::int64_t started_ns = 0;  // when the first panel recorded it, CLOCK_MONOTONIC
  // Bytes of a line each stream had not ended yet.
  std::string stdout_tail;
  std::string stderr_tail;
  std::optional<CoreEnd> ended;
  // Set for every live core: the keeper stays with it, and once the taker
  // confirms, the connection becomes the taker's link to it, which reports
  // the core's end (with its exit status when the keeper is its parent).
  bool keeper_stays = false;
  // The core's arguments, for starting it again; empty when not known.
  std::vector<std::string> args;
  std::uint32_t line_count = 0;  // line frames after this one
};

// The wire form: frames of a 4-byte length and a body. The first frame is
// the offer (a magic text, the fields in order, texts as a 4-byte length and
// their bytes; numbers in this machine's byte order, since both ends run on
// it), then one frame per kept line, oldest first. Streaming the lines keeps
// both ends from ever holding a second copy of the whole store.
inline constexpr size_t kOfferHeaderBytes = 4;
std::string encode_frame_header(std::uint32_t body_length);
std::string encode_offer(const CoreOffer& offer);

// The body's length from the first 4 bytes of a frame.
std::uint32_t offer_body_length(std::string_view header);

// The offer frame holds both tails at most, and a little more.
inline constexpr size_t kMaxOfferBodyBytes = 256 * 1024;
// A kept line is a tag, a cut line and the marker of the cut.
inline constexpr size_t kMaxOfferLineBytes = LogLineSplitter::kMaxLineBytes + 1024;

// Reads an offer body strictly: every field present and in bounds, a known
// mode, a positive pid, nothing left over. Any number of lines may follow
// (a keeper of another build may keep more than this one; the taker holds
// the newest). The error says what was wrong, for a line on standard error.
Result<CoreOffer> decode_offer_body(std::string_view body);

// Checks a line frame's body: valid UTF-8 within the bound.
Result<void> check_offer_line(std::string_view line);

}  // namespace tarno
