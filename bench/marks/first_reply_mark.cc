// Preloaded (LD_PRELOAD) into a web-view program by the benchmark: appends
// "first-reply <epoch ns>" to the file named by BENCH_MARKS_FILE when the
// program answers its first script message, then steps aside. The same
// library measures the product and the bare window, neither of which changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

struct _WebKitScriptMessageReply;
struct _JSCValue;

namespace {

std::atomic<bool> marked{false};

void write_mark(const char* name) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const char* path = std::getenv("BENCH_MARKS_FILE");
  if (!path) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", name,
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
    // Nothing to do: a missing mark shows up as a missing figure.
  }
  close(fd);
}

// Web processes started by the program need not load this library.
__attribute__((constructor)) void forget_preload() { unsetenv("LD_PRELOAD"); }

}  // namespace

extern "C" void webkit_script_message_reply_return_value(_WebKitScriptMessageReply* reply,
                                                         _JSCValue* value) {
  using Real = void (*)(_WebKitScriptMessageReply*, _JSCValue*);
  static const Real real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_script_message_reply_return_value"));
  if (!marked.exchange(true)) write_mark("first-reply");
  real(reply, value);
}
