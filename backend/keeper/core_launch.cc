#include "keeper/core_launch.h"

#include <cstring>
#include <optional>

#include "base/wipe_secret.h"
#include "keeper/core_offer.h"

namespace tarno {
namespace {

constexpr std::string_view kLaunchMagic = "tarno-keeper-launch-1";
constexpr std::string_view kReplyMagic = "tarno-keeper-started-1";
// More than any command line of ours, far less than the system's own limit.
constexpr std::uint32_t kMaxArgs = 64;
constexpr std::uint32_t kMaxTextBytes = 64 * 1024;

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

void put_text(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}
  template <typename T>
  std::optional<T> number() {
    T value;
    if (rest_.size() < sizeof value) return std::nullopt;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }
  std::optional<std::string> text() {
    const auto length = number<std::uint32_t>();
    if (!length || *length > kMaxTextBytes || *length > rest_.size()) return std::nullopt;
    std::string out(rest_.substr(0, *length));
    rest_.remove_prefix(*length);
    return out;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::string framed(const std::string& body) {
  return encode_frame_header(static_cast<std::uint32_t>(body.size())) + body;
}

}  // namespace

std::string encode_launch(const CoreLaunch& launch) {
  // Sized once: a buffer given up while growing would keep the auth key.
  std::size_t size = kLaunchMagic.size() + 2 * sizeof(std::uint32_t) + launch.program.size();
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
  Reader in(body.substr(kLaunchMagic.size()));
  CoreLaunch launch;
  const auto program = in.text();
  const auto count = in.number<std::uint32_t>();
  if (!program || !count) return Error{"the launch is cut short"};
  if (program->empty() || *count > kMaxArgs) return Error{"the launch is garbled"};
  launch.program = *program;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto arg = in.text();
    if (!arg) return Error{"the launch is cut short"};
    launch.args.push_back(std::move(*arg));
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
  Reader in(body.substr(kReplyMagic.size()));
  const auto pid = in.number<std::int32_t>();
  const auto error = in.number<std::int32_t>();
  if (!pid || !error || !in.done()) return Error{"the keeper's answer is garbled"};
  if ((*error == 0) == (*pid <= 0) || *error < 0) return Error{"the keeper's answer is garbled"};
  return LaunchReply{*pid, *error};
}

}  // namespace tarno
