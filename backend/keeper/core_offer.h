#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarno {

// What a keeper hands over with its core, besides the descriptors (the two
// output pipes and a pidfd of the core, passed alongside).
struct CoreOffer {
  pid_t pid = 0;
  std::string mode;             // "client" or "server"
  std::int64_t started_ns = 0;  // when the first panel recorded it, CLOCK_MONOTONIC
  // Bytes of a line each stream had not ended yet.
  std::string stdout_tail;
  std::string stderr_tail;
  std::vector<std::string> lines;  // tagged log lines, oldest first
};

// The wire form of an offer: a 4-byte length, then the body (a magic text,
// the fields in order, texts as a 4-byte length and their bytes; numbers in
// this machine's byte order, since both ends run on it).
std::string encode_offer(const CoreOffer& offer);

// The body's length from the first 4 bytes of a frame.
std::uint32_t offer_body_length(std::string_view header);
inline constexpr size_t kOfferHeaderBytes = 4;
// Enough for 1000 cut lines and both tails, with room to spare.
inline constexpr size_t kMaxOfferBodyBytes = 16 * 1024 * 1024;

// Reads a body strictly: every field present and in bounds, a known mode, a
// positive pid, valid UTF-8 lines, nothing left over. The error says what
// was wrong, for a line on standard error.
Result<CoreOffer> decode_offer_body(std::string_view body);

}  // namespace tarno
