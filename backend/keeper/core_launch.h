#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarno {

// What a panel asks a keeper to start: the core program and its arguments.
// Sent on the socket pair, never on the keeper's command line, so the
// arguments (an auth key among them) appear nowhere but in the core's own.
struct CoreLaunch {
  std::string program;
  std::vector<std::string> args;
};

// The keeper's answer: the core's pid (with its two output pipes and a pidfd
// passed alongside), or the error number of the failed start.
struct LaunchReply {
  pid_t pid = 0;
  int error = 0;
};

// Frames as the offer's: a 4-byte length, then the body.
std::string encode_launch(const CoreLaunch& launch);
Result<CoreLaunch> decode_launch_body(std::string_view body);
std::string encode_launch_reply(const LaunchReply& reply);
Result<LaunchReply> decode_launch_reply_body(std::string_view body);

inline constexpr size_t kMaxLaunchBodyBytes = 256 * 1024;

// The words on the socket pair after the start, one byte each (the end word
// followed by the wait status, 4 bytes in this machine's order):
// keeper to panel: the core has ended, with its status (kUnknownWaitStatus
// when the keeper is not its parent and could not learn it);
// panel to keeper: the panel has that end (the keeper's copy is not needed).
inline constexpr char kCoreEndedByte = 'E';
inline constexpr char kEndTakenByte = 'A';
inline constexpr std::int32_t kUnknownWaitStatus = -1;

}  // namespace tarno
