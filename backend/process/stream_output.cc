#include "process/stream_output.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarno {

void OutputReader::operator()() noexcept {
  // A reader has nobody to report to: whatever goes wrong ends it quietly.
  try {
    run();
  } catch (...) {
  }
  pipe_.reset();
  app_.reset();
}

void OutputReader::run() {
  LogLineSplitter splitter(stream_);
  std::vector<std::string> lines;
  std::array<char, kBufferSize> buffer;
  bool failed_last_time = false;
  for (;;) {
    const ssize_t n = ::read(pipe_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Skip a read error and go on; one that repeats would only spin.
      if (failed_last_time) break;
      failed_last_time = true;
      continue;
    }
    failed_last_time = false;
    if (n == 0) break;
    splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), lines);
    send(lines);
  }
  splitter.finish(lines);
  send(lines);
}

void OutputReader::send(std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (!app_) break;
    try {
      // Lines are valid UTF-8 already; `replace` only keeps dump() from throwing.
      app_->emit(kVpnLogEvent, nlohmann::json(line).dump(-1, ' ', false,
                                                         nlohmann::json::error_handler_t::replace));
    } catch (...) {
      // A failed send loses this line; reading goes on.
    }
  }
  lines.clear();
}

void start_detached_thread(OutputReader&& reader) { std::thread(std::move(reader)).detach(); }

void stream_output(AppHandle app, ChildProcess& child, const ThreadStarter& start_thread) {
  if (UniqueFd out = child.take_stdout(); out.valid()) {
    start_thread(OutputReader(std::move(out), OutputStream::kStdout, app));
  }
  if (UniqueFd err = child.take_stderr(); err.valid()) {
    start_thread(OutputReader(std::move(err), OutputStream::kStderr, std::move(app)));
  }
}

}  // namespace tarno
