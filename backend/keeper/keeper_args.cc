/*
 * Converts between KeeperArgs and the option words that follow the program name on a keeper's
 * command line. Both directions work in pairs of name and value, so the parser can read back what
 * the writer produced. The parser stops at the first word it cannot accept, and only after the
 * last pair does it check that the required options came.
 */
#include "keeper/keeper_args.h"

#include <charconv>
#include <string_view>

namespace tarno {
namespace {

// The number must fill the whole text: "12x" stops at the x and fails, as do an empty text and a
// value too large for T.
template <typename T>
bool parse_number(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::string> keeper_command_line(const KeeperArgs& args) {
  std::vector<std::string> out;
  // A pid of 0 is left out: the parser refuses it as a value, and a missing option already leaves
  // the field at 0.
  if (args.pid > 0) {
    out.emplace_back("--pid");
    out.push_back(std::to_string(args.pid));
  }
  for (std::string part : {std::string("--mode"), args.mode, std::string("--started-ns"),
                           std::to_string(args.started_ns)}) {
    out.push_back(std::move(part));
  }
  if (args.socket_dir) {
    out.emplace_back("--socket-dir");
    out.push_back(*args.socket_dir);
  }
  return out;
}

Result<KeeperArgs> parse_keeper_args(const std::vector<std::string>& argv) {
  KeeperArgs args;
  bool has_pid = false, has_mode = false, has_start = false;
  for (size_t i = 0; i < argv.size(); i += 2) {
    if (i + 1 >= argv.size()) return Error{argv[i] + " needs a value"};
    const std::string& name = argv[i];
    const std::string& value = argv[i + 1];
    if (name == "--pid") {
      has_pid = parse_number(value, &args.pid) && args.pid > 0;
      if (!has_pid) return Error{"--pid needs a process id"};
    } else if (name == "--mode") {
      has_mode = value == "client" || value == "server";
      if (!has_mode) return Error{"--mode is client or server"};
      args.mode = value;
    } else if (name == "--started-ns") {
      has_start = parse_number(value, &args.started_ns) && args.started_ns >= 0;
      if (!has_start) return Error{"--started-ns needs a time"};
    } else if (name == "--socket-dir") {
      if (value.empty() || value[0] != '/') return Error{"--socket-dir needs an absolute path"};
      args.socket_dir = value;
    } else {
      return Error{"unknown option " + name};
    }
  }
  (void)has_pid;  // without it the keeper starts the core itself
  if (!has_mode || !has_start) return Error{"--mode and --started-ns are needed"};
  return args;
}

}  // namespace tarno
