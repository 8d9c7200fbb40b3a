/*
 * Packs a start request and its answer into length-prefixed frames and unpacks their bodies again.
 * Each body opens with its own magic text, so a request cannot be read as an answer. The decoders
 * take a body without its 4-byte length and refuse it unless its fields use up every byte. Fields
 * carry no names, so encoder and decoder must change together.
 */
#include "keeper/core_launch.h"

#include <cstring>
#include <optional>

#include "base/wipe_secret.h"
#include "keeper/core_offer.h"
#include "keeper/wire_fields.h"

namespace tarno {
namespace {

constexpr std::string_view kLaunchMagic = "tarno-keeper-launch-1";
constexpr std::string_view kReplyMagic = "tarno-keeper-started-1";
// More than any command line of ours, far less than the system's own limit.
constexpr std::uint32_t kMaxArgs = 64;
constexpr std::uint32_t kMaxTextBytes = 64 * 1024;

std::string framed(const std::string& body) {
  return encode_frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

}  // namespace

// The returned frame still carries the arguments in clear; only the intermediate body is wiped
// here.
std::string encode_launch(const CoreLaunch& launch) {
  // Sized once: a buffer given up while growing would keep the auth key.
  std::size_t size = kLaunchMagic.size() + 2 * sizeof(std::uint32_t) + launch.program.size();
  // Must count exactly what is appended below. Program "/bin/x" with the argument "-a" needs 21
  // (magic) + 8 (program length and argument count) + 6 + 4 + 2 = 41 bytes.
  for (const std::string& arg : launch.args) size += sizeof(std::uint32_t) + arg.size();
  std::string body;
  body.reserve(size);
  body.append(kLaunchMagic);
  put_text(body, launch.program);
  put(body, static_cast<std::uint32_t>(launch.args.size()));
  for (const std::string& arg : launch.args) put_text(body, arg);
  std::string frame = framed(body);
  wipe_secret(body);
  return frame;
}

Result<CoreLaunch> decode_launch_body(std::string_view body) {
  if (!body.starts_with(kLaunchMagic)) return Error{"not a launch"};
  FieldReader in(body.substr(kLaunchMagic.size()));
  CoreLaunch launch;
  const auto program = in.text(kMaxTextBytes);
  const auto count = in.number<std::uint32_t>();
  if (!program || !count) return Error{"the launch is cut short"};
  // The count is bounded before the loop trusts it.
  if (program->empty() || *count > kMaxArgs) return Error{"the launch is garbled"};
  launch.program = std::string(*program);
  for (std::uint32_t i = 0; i < *count; ++i) {
    const auto arg = in.text(kMaxTextBytes);
    if (!arg) return Error{"the launch is cut short"};
    launch.args.emplace_back(*arg);
  }
  if (!in.done()) return Error{"the launch has bytes left over"};
  return launch;
}

std::string encode_launch_reply(const LaunchReply& reply) {
  std::string body(kReplyMagic);
  put(body, static_cast<std::int32_t>(reply.pid));
  put(body, static_cast<std::int32_t>(reply.error));
  return framed(body);
}

Result<LaunchReply> decode_launch_reply_body(std::string_view body) {
  if (!body.starts_with(kReplyMagic)) return Error{"not a keeper's answer"};
  FieldReader in(body.substr(kReplyMagic.size()));
  const auto pid = in.number<std::int32_t>();
  const auto error = in.number<std::int32_t>();
  if (!pid || !error || !in.done()) return Error{"the keeper's answer is garbled"};
  // Exactly one of pid and error may be set: 1234 with 0 and 0 with 2 pass, while 0 with 0 and
  // 1234 with 2 are refused.
  if ((*error == 0) == (*pid <= 0) || *error < 0) return Error{"the keeper's answer is garbled"};
  return LaunchReply{*pid, *error};
}

}  // namespace tarno
