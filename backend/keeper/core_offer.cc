/*
 * Writes a kept core's state as one frame and reads it back, with every number and text at a fixed
 * place in the order. Nothing on the wire names a field, so a change of order or width has to be
 * made in both encoder and decoder, with a new magic text so that the other build refuses the body
 * instead of misreading it. Kept lines are only counted here; their own frames pass through
 * check_offer_line().
 */
#include "keeper/core_offer.h"

#include <cstring>
#include <optional>

#include "keeper/kept_stream.h"
#include "keeper/wire_fields.h"
#include "text/utf8.h"

namespace tarno {
namespace {

constexpr std::uint32_t kMaxOfferArgs = 64;
constexpr size_t kMaxOfferArgBytes = 64 * 1024;
constexpr std::string_view kMagic = "tarno-keeper-offer-3";

}  // namespace

std::string encode_frame_header(std::uint32_t body_length) {
  std::string header;
  put(header, body_length);
  return header;
}

std::string encode_offer(const CoreOffer& offer) {
  std::string body;
  body.append(kMagic);
  put(body, static_cast<std::int32_t>(offer.pid));
  put(body, offer.started_ns);
  put_text(body, offer.mode);
  put_text(body, offer.stdout_tail);
  put_text(body, offer.stderr_tail);
  // The end takes the same four fields even for a live core, which sends zeros, so what follows
  // never shifts. The second flag keeps an unknown status apart from status 0: an end at second
  // 1000 with no status goes out as 1, 0, 0, 1000.
  put(body, static_cast<std::uint8_t>(offer.ended ? 1 : 0));
  put(body, static_cast<std::uint8_t>(offer.ended && offer.ended->wait_status ? 1 : 0));
  put(body, static_cast<std::int32_t>(offer.ended ? offer.ended->wait_status.value_or(0) : 0));
  put(body, offer.ended ? offer.ended->unix_seconds : std::int64_t{0});
  put(body, static_cast<std::uint8_t>(offer.keeper_stays ? 1 : 0));
  put(body, static_cast<std::uint32_t>(offer.args.size()));
  for (const std::string& arg : offer.args) put_text(body, arg);
  put(body, offer.line_count);
  return encode_frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

// A header shorter than 4 bytes gives 0, and decode_offer_body() refuses an empty body for its
// missing magic. The copy avoids reading a number from an unaligned address.
std::uint32_t offer_body_length(std::string_view header) {
  std::uint32_t length = 0;
  if (header.size() >= sizeof length) std::memcpy(&length, header.data(), sizeof length);
  return length;
}

Result<CoreOffer> decode_offer_body(std::string_view body) {
  if (body.size() > kMaxOfferBodyBytes) return Error{"the offer is too large"};
  if (!body.starts_with(kMagic)) return Error{"not a keeper's offer"};
  FieldReader in(body.substr(kMagic.size()));
  CoreOffer offer;
  const auto pid = in.number<std::int32_t>();
  const auto started_ns = in.number<std::int64_t>();
  const auto mode = in.text(16);
  const auto stdout_tail = in.text(KeptStream::kMaxTailBytes);
  const auto stderr_tail = in.text(KeptStream::kMaxTailBytes);
  const auto ended = in.number<std::uint8_t>();
  const auto status_known = in.number<std::uint8_t>();
  const auto wait_status = in.number<std::int32_t>();
  const auto ended_at = in.number<std::int64_t>();
  // Nothing may be dereferenced before this check, since a field that could not be read is empty.
  if (!pid || !started_ns || !mode || !stdout_tail || !stderr_tail || !ended || !status_known ||
      !wait_status || !ended_at) {
    return Error{"the offer is cut short"};
  }
  const auto stays = in.number<std::uint8_t>();
  const auto arg_count = in.number<std::uint32_t>();
  // Any flag other than 0 or 1 is refused, and the count is capped before it drives the loop.
  if (!stays || !arg_count || *stays > 1 || *arg_count > kMaxOfferArgs) {
    return Error{"the offer's command line is garbled"};
  }
  for (std::uint32_t i = 0; i < *arg_count; ++i) {
    const auto arg = in.text(kMaxOfferArgBytes);
    if (!arg) return Error{"the offer is cut short"};
    offer.args.emplace_back(*arg);
  }
  const auto count = in.number<std::uint32_t>();
  if (!pid || !started_ns || !mode || !stdout_tail || !stderr_tail || !ended || !status_known ||
      !wait_status || !ended_at || !count) {
    return Error{"the offer is cut short"};
  }
  // The values are judged while still in locals; a refusal returns only the error, and the
  // arguments already gathered are dropped.
  if (*pid <= 0) return Error{"the offer names no process"};
  if (*mode != "client" && *mode != "server") return Error{"the offer names an unknown mode"};
  if (*started_ns < 0) return Error{"the offer's start is before the clock's"};
  if (*ended > 1 || *status_known > 1) return Error{"the offer's end is garbled"};
  if (!in.done()) return Error{"the offer has bytes left over"};
  offer.pid = *pid;
  offer.started_ns = *started_ns;
  offer.mode = *mode;
  offer.stdout_tail = *stdout_tail;
  offer.stderr_tail = *stderr_tail;
  if (*ended) {
    // The known flag decides, not the number: 1, 0, 0, 1000 comes back as an end at 1000 with no
    // status, never as exit status 0.
    offer.ended =
        CoreEnd{*status_known ? std::optional<int>(*wait_status) : std::nullopt, *ended_at};
  }
  offer.keeper_stays = *stays == 1;
  offer.line_count = *count;
  return offer;
}

Result<void> check_offer_line(std::string_view line) {
  // Length comes first, so the UTF-8 scan never runs over more than the bound.
  if (line.size() > kMaxOfferLineBytes) return Error{"a line of the offer is too long"};
  if (!is_valid_utf8(line)) return Error{"a line of the offer is not UTF-8"};
  return {};
}

}  // namespace tarno
