#pragma once

#include <functional>

#include "base/event_sink.h"
#include "base/unique_fd.h"
#include "process/child_process.h"
#include "process/line_splitter.h"

namespace tarno {

// Reads one output pipe of the core to its end and sends every line as a
// "vpn-log" event. Owns the pipe and its own copy of the application handle;
// touches nothing else, so it runs on a detached thread of its own.
class OutputReader {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The size asked for the pipe: the most an unprivileged process may set by
  // default (/proc/sys/fs/pipe-max-size).
  static constexpr int kPipeBytes = 1024 * 1024;

  // `carried`: the start of a line that an earlier reader of the pipe had
  // read but not ended, read here as if it came first.
  OutputReader(UniqueFd pipe, OutputStream stream, AppHandle app, std::string carried = {})
      : pipe_(std::move(pipe)),
        stream_(stream),
        app_(std::move(app)),
        carried_(std::move(carried)) {}
  OutputReader(OutputReader&&) = default;
  OutputReader& operator=(OutputReader&&) = default;

  // Runs until end of stream. EINTR is retried and a single read error is
  // skipped; a second one in a row ends the reader instead of spinning.
  void operator()() noexcept;

 private:
  void run();
  void send(std::vector<std::string>& lines);

  UniqueFd pipe_;
  OutputStream stream_;
  AppHandle app_;
  std::string carried_;
};

// Starts `reader` on a new thread that nobody waits for. Throws
// std::system_error when no thread can be created.
using ThreadStarter = std::function<void(OutputReader&& reader)>;
void start_detached_thread(OutputReader&& reader);

// Takes the standard output and standard error pipes out of `child` and starts
// a reader for each; returns at once. `app` is taken over. Exceptions of
// `start_thread` propagate; a reader already started keeps running until its
// pipe ends.
void stream_output(AppHandle app, ChildProcess& child,
                   const ThreadStarter& start_thread = start_detached_thread);

// The same for pipes taken over from another reader, each with the start of
// the line that reader had not ended.
void stream_taken_output(AppHandle app, UniqueFd stdout_pipe, std::string stdout_carried,
                         UniqueFd stderr_pipe, std::string stderr_carried,
                         const ThreadStarter& start_thread = start_detached_thread);

}  // namespace tarno
