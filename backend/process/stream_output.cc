#include "process/stream_output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "text/json_string.h"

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
  // A larger pipe takes a burst of the core's output without making the core
  // wait for this thread to be scheduled. The system may refuse; the default
  // size then stays.
  if (::fcntl(pipe_.get(), F_SETPIPE_SZ, kPipeBytes) < 0) {
    // Not an error: the reader works with any pipe size.
  }
  LogLineSplitter splitter(stream_);
  std::vector<std::string> lines;
  splitter.feed(carried_, lines);
  carried_ = std::string();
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
  if (lines.empty()) return;
  // Lines are valid UTF-8 already; each becomes its JSON payload in place.
  for (std::string& line : lines) {
    std::string payload;
    append_json_string(payload, line);
    line = std::move(payload);
  }
  if (app_) {
    try {
      app_->emit_each(kVpnLogEvent, lines);
    } catch (...) {
      // A failed send loses these lines; reading goes on.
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

void stream_taken_output(AppHandle app, UniqueFd stdout_pipe, std::string stdout_carried,
                         UniqueFd stderr_pipe, std::string stderr_carried,
                         const ThreadStarter& start_thread) {
  if (stdout_pipe.valid()) {
    start_thread(OutputReader(std::move(stdout_pipe), OutputStream::kStdout, app,
                              std::move(stdout_carried)));
  }
  if (stderr_pipe.valid()) {
    start_thread(OutputReader(std::move(stderr_pipe), OutputStream::kStderr, std::move(app),
                              std::move(stderr_carried)));
  }
}

}  // namespace tarno
