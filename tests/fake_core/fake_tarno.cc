// Stand-in for the tarno core, for tests and benchmarks. Plain C++, no GTK.
//
//   fake-tarno client --server S --auth-key K [--full-tunnel]
//   fake-tarno server --listen L --tun-ip T --keys-file F [--nat]
//   fake-tarno keygen
//
// With no FAKE_TARNO_* variable set it behaves plausibly: client and server
// write a short start-up log over a few seconds (partly on standard error)
// and then a status line every few seconds, forever; keygen prints
// "tarno-" and 32 random letters and digits. Each line is flushed.
//
// Once any FAKE_TARNO_* variable is set, the run is a test scenario: client
// and server write nothing of their own and exit 0 after the steps below
// unless told otherwise. FAKE_TARNO_ENV_FILE=path first sets each line
// NAME=value of that file in the environment (knobs that change between the
// cores of one panel). Steps, in this order:
//   FAKE_TARNO_IGNORE_SIGNALS=1     ignore SIGTERM, SIGINT, SIGHUP and SIGPIPE
//   FAKE_TARNO_ON_TERM=path         on SIGTERM clean up: wait FAKE_TARNO_TERM_MS
//                                   milliseconds (default 0), write "cleaned up"
//                                   and a LF to path, exit 0
//   FAKE_TARNO_TERM_STAYS=1         with _ON_TERM: run on after writing it, so
//                                   only SIGKILL ends the core
//   FAKE_TARNO_REPORT=path          write a JSON report (replaced atomically):
//                                   {"pid":N,"argv":[...],"env":{NAME:value|null},
//                                    "fds":[open descriptors]}; env holds NO_COLOR
//                                   and every name in FAKE_TARNO_REPORT_ENV
//                                   (comma-separated)
//   FAKE_TARNO_STARTS=path          append the pid and a LF to path, so every
//                                   core ever started is counted
//   FAKE_TARNO_SETUID=uid           give up root: group and user ids all set
//                                   to uid (so the panel may not signal it)
//   FAKE_TARNO_AWAIT=path           wait until path exists before going on
//   FAKE_TARNO_CHILD_HOLDS_PIPES=s  fork a child that keeps stdout and stderr
//                                   open for s seconds, then writes
//                                   FAKE_TARNO_CHILD_SAYS (escapes decoded) to
//                                   stdout if set, and exits
//   FAKE_TARNO_STDOUT=bytes         written to stdout; C escapes decoded
//                                   (\n \r \t \\ \xHH)
//   FAKE_TARNO_STDERR=bytes         written to stderr, the same way
//   FAKE_TARNO_FLOOD=N              N lines "line 1" ... "line N" to stdout
//   FAKE_TARNO_LONG_LINE=N          one line of N 'a' bytes and LF to stdout
//   FAKE_TARNO_LONG_LINE_COUNT=k    with _LONG_LINE: k such lines instead of one,
//                                   each starting with its number and a blank
//                                   ("1 aaa…"), N bytes before the LF
//   FAKE_TARNO_TICK_MS=ms           then "tick 1", "tick 2", ... to stdout, one
//                                   every ms milliseconds, forever ("tock N" to
//                                   stderr every tenth)
//   FAKE_TARNO_EXIT=code            exit with that status
//   FAKE_TARNO_HANG=1               sleep forever instead of exiting
// keygen still prints its key unless FAKE_TARNO_STDOUT, _FLOOD or _LONG_LINE
// replaces standard output.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const char* env(const char* name) { return std::getenv(name); }

bool any_scenario_variable() {
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "FAKE_TARNO_", 11) == 0) return true;
  }
  return false;
}

long long env_number(const char* name, long long fallback) {
  const char* value = env(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoll(value, nullptr, 10);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \n \r \t \\ and \xHH; any other backslash stays as it is.
std::string decode_escapes(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    const char next = in[i + 1];
    if (next == 'n') {
      out += '\n';
    } else if (next == 'r') {
      out += '\r';
    } else if (next == 't') {
      out += '\t';
    } else if (next == '\\') {
      out += '\\';
    } else if (next == 'x' && i + 3 < in.size() && hex_digit(in[i + 2]) >= 0 &&
               hex_digit(in[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(in[i + 2]) * 16 + hex_digit(in[i + 3]));
      i += 2;
    } else {
      out += '\\';
      continue;
    }
    ++i;
  }
  return out;
}

// Writes everything unless the reader has gone away.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void say(int fd, const std::string& line) { write_all(fd, line + "\n"); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void hang() {
  for (;;) pause();
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

void note_start(const char* path) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = std::to_string(getpid()) + "\n";
  // One write of a short line: appended whole beside other cores' lines.
  if (write(fd, line.data(), line.size()) < 0) perror("fake-tarno: FAKE_TARNO_STARTS");
  close(fd);
}

void write_report(const std::string& path, int argc, char** argv) {
  std::string json = "{\"pid\":" + std::to_string(getpid()) + ",\"argv\":[";
  for (int i = 0; i < argc; ++i) json.append(i ? "," : "").append(json_string(argv[i]));
  json += "],\"env\":{";
  std::vector<std::string> names = {"NO_COLOR"};
  if (const char* list = env("FAKE_TARNO_REPORT_ENV")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view name = rest.substr(0, comma);
      if (!name.empty()) names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const char* value = env(names[i].c_str());
    json.append(i ? "," : "")
        .append(json_string(names[i]))
        .append(":")
        .append(value ? json_string(value) : "null");
  }
  json += "},\"fds\":[";
  // Listed before the report file is opened, so it is not among them.
  const std::vector<int> fds = open_descriptors();
  for (size_t i = 0; i < fds.size(); ++i) json.append(i ? "," : "").append(std::to_string(fds[i]));
  json += "]}\n";

  const std::string temp = path + ".part";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << json;
  }
  std::rename(temp.c_str(), path.c_str());
}

void hold_pipes_in_child(long long seconds) {
  const pid_t pid = fork();
  if (pid != 0) return;  // the parent goes on; a failed fork just holds nothing
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  if (const char* says = env("FAKE_TARNO_CHILD_SAYS")) {
    write_all(STDOUT_FILENO, decode_escapes(says));
  }
  _exit(0);
}

void flood(long long lines) {
  std::string chunk;
  for (long long i = 1; i <= lines; ++i) {
    chunk += "line " + std::to_string(i) + "\n";
    if (chunk.size() >= 64 * 1024) {
      write_all(STDOUT_FILENO, chunk);
      chunk.clear();
    }
  }
  write_all(STDOUT_FILENO, chunk);
}

// One line of `length` bytes: `head`, then 'a' up to the length, then LF.
void long_line(long long length, std::string_view head = {}) {
  const std::string block(64 * 1024, 'a');
  head = head.substr(0, static_cast<size_t>(std::max(length, 0LL)));
  write_all(STDOUT_FILENO, head);
  for (long long left = length - static_cast<long long>(head.size()); left > 0;) {
    const size_t n = static_cast<size_t>(std::min<long long>(left, block.size()));
    write_all(STDOUT_FILENO, std::string_view(block).substr(0, n));
    left -= static_cast<long long>(n);
  }
  write_all(STDOUT_FILENO, "\n");
}

void numbered_long_lines(long long count, long long length) {
  for (long long i = 1; i <= count; ++i) long_line(length, std::to_string(i) + " ");
}

[[noreturn]] void tick(long long ms) {
  for (long long n = 1;; ++n) {
    say(STDOUT_FILENO, "tick " + std::to_string(n));
    if (n % 10 == 0) say(STDERR_FILENO, "tock " + std::to_string(n));
    sleep_ms(static_cast<int>(ms));
  }
}

// Each line NAME=value of `path` into the environment.
void set_from_file(const char* path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos && eq > 0)
      setenv(line.substr(0, eq).c_str(), line.c_str() + eq + 1, 1);
  }
}

// Set before the handler is installed; read by it.
std::string term_file;
long long term_ms = 0;
bool term_stays = false;

// Async-signal-safe calls only.
void clean_up_on_term(int) {
  if (term_ms > 0) {
    const timespec delay{static_cast<time_t>(term_ms / 1000),
                         static_cast<long>(term_ms % 1000) * 1'000'000};
    nanosleep(&delay, nullptr);
  }
  const int fd = ::open(term_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    static constexpr char kSays[] = "cleaned up\n";
    (void)!::write(fd, kSays, sizeof kSays - 1);
    ::close(fd);
  }
  if (!term_stays) _exit(0);
}

void give_up_root(const char* uid_text) {
  const auto id = static_cast<uid_t>(std::strtoul(uid_text, nullptr, 10));
  if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
    say(STDERR_FILENO, "fake-tarno: cannot change to uid " + std::string(uid_text));
    std::exit(70);
  }
}

std::string new_key() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
  std::string key = "tarno-";
  for (int i = 0; i < 32; ++i) key += kAlphabet[pick(random)];
  return key;
}

// The value after `flag`, or nullptr when the flag is missing.
const char* option(int argc, char** argv, std::string_view flag) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return nullptr;
}

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 2; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

int count_keys(const char* path) {
  std::ifstream in(path);
  if (!in) return -1;
  int keys = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") != std::string::npos) ++keys;
  }
  return keys;
}

[[noreturn]] void run_client(const char* server, bool full_tunnel) {
  say(STDOUT_FILENO, "tarno 0.4.1 starting in client mode");
  say(STDERR_FILENO,
      "INFO  server " + std::string(server) + ", full tunnel " + (full_tunnel ? "on" : "off"));
  sleep_ms(300);
  say(STDERR_FILENO, "INFO  no error correction configured");
  sleep_ms(500);
  say(STDERR_FILENO, "INFO  handshake with " + std::string(server));
  sleep_ms(700);
  say(STDOUT_FILENO, "connected to " + std::string(server));
  sleep_ms(500);
  say(STDOUT_FILENO, "tunnel up: tarno0 10.77.0.2/24");
  say(STDERR_FILENO, full_tunnel ? "INFO  routing all traffic through the tunnel"
                                 : "INFO  routing 10.77.0.0/24 through the tunnel");
  for (long long rx = 0, tx = 0;; rx += 18'432, tx += 6'144) {
    sleep_ms(5000);
    say(STDOUT_FILENO, "status: rx " + std::to_string(rx) + " B, tx " + std::to_string(tx) +
                           " B, last handshake 5 s ago");
  }
}

[[noreturn]] void run_server(const char* listen, const char* tun_ip, const char* keys_file,
                             bool nat) {
  say(STDOUT_FILENO, "tarno 0.4.1 starting in server mode");
  say(STDERR_FILENO, "INFO  listening on " + std::string(listen));
  sleep_ms(300);
  const int keys = count_keys(keys_file);
  if (keys < 0) {
    say(STDERR_FILENO,
        "WARN  cannot read keys file " + std::string(keys_file) + ", no client will be accepted");
  } else {
    say(STDERR_FILENO, "INFO  " + std::to_string(keys) + " keys loaded from " + keys_file);
  }
  sleep_ms(400);
  say(STDERR_FILENO, "INFO  no error correction configured");
  sleep_ms(500);
  say(STDOUT_FILENO, "tunnel up: tarno0 " + std::string(tun_ip));
  say(STDERR_FILENO, nat ? "INFO  NAT on" : "INFO  NAT off");
  for (;;) {
    sleep_ms(5000);
    say(STDOUT_FILENO, "status: 0 peers connected");
  }
}

[[noreturn]] void usage_error(const std::string& what) {
  say(STDERR_FILENO, "error: " + what);
  say(STDERR_FILENO,
      "usage: tarno client --server ADDR --auth-key KEY [--full-tunnel]\n"
      "       tarno server --listen ADDR --tun-ip CIDR --keys-file PATH [--nat]\n"
      "       tarno keygen");
  std::exit(2);
}

// The plausible behaviour, for runs without any FAKE_TARNO_* variable.
[[noreturn]] void run_default(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "keygen") {
    say(STDOUT_FILENO, new_key());
    std::exit(0);
  }
  if (command == "client") {
    const char* server = option(argc, argv, "--server");
    const char* key = option(argc, argv, "--auth-key");
    if (server == nullptr || key == nullptr) usage_error("client needs --server and --auth-key");
    if (*server == '\0') usage_error("empty server address");
    run_client(server, has_flag(argc, argv, "--full-tunnel"));
  }
  if (command == "server") {
    const char* listen = option(argc, argv, "--listen");
    const char* tun_ip = option(argc, argv, "--tun-ip");
    const char* keys_file = option(argc, argv, "--keys-file");
    if (listen == nullptr || tun_ip == nullptr || keys_file == nullptr) {
      usage_error("server needs --listen, --tun-ip and --keys-file");
    }
    run_server(listen, tun_ip, keys_file, has_flag(argc, argv, "--nat"));
  }
  usage_error(command.empty() ? "no command given" : "unknown command " + std::string(command));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = env("FAKE_TARNO_ENV_FILE")) set_from_file(path);
  if (!any_scenario_variable()) run_default(argc, argv);

  if (env_number("FAKE_TARNO_IGNORE_SIGNALS", 0) != 0) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
  }
  if (const char* path = env("FAKE_TARNO_ON_TERM")) {
    term_file = path;
    term_ms = env_number("FAKE_TARNO_TERM_MS", 0);
    term_stays = env_number("FAKE_TARNO_TERM_STAYS", 0) != 0;
    signal(SIGTERM, &clean_up_on_term);
  }
  if (const char* path = env("FAKE_TARNO_REPORT")) write_report(path, argc, argv);
  if (const char* path = env("FAKE_TARNO_STARTS")) note_start(path);
  if (const char* uid = env("FAKE_TARNO_SETUID")) give_up_root(uid);
  if (const char* path = env("FAKE_TARNO_AWAIT")) {
    while (access(path, F_OK) != 0) sleep_ms(20);
  }
  if (const long long seconds = env_number("FAKE_TARNO_CHILD_HOLDS_PIPES", 0); seconds > 0) {
    hold_pipes_in_child(seconds);
  }

  const char* out = env("FAKE_TARNO_STDOUT");
  const char* err = env("FAKE_TARNO_STDERR");
  const long long flood_lines = env_number("FAKE_TARNO_FLOOD", -1);
  const long long long_line_length = env_number("FAKE_TARNO_LONG_LINE", -1);
  const bool stdout_replaced = out || flood_lines >= 0 || long_line_length >= 0;
  const bool keygen = argc > 1 && std::string_view(argv[1]) == "keygen";
  if (keygen && !stdout_replaced) say(STDOUT_FILENO, new_key());
  if (out) write_all(STDOUT_FILENO, decode_escapes(out));
  if (err) write_all(STDERR_FILENO, decode_escapes(err));
  if (flood_lines >= 0) flood(flood_lines);
  if (long_line_length >= 0) {
    if (const long long count = env_number("FAKE_TARNO_LONG_LINE_COUNT", -1); count >= 0) {
      numbered_long_lines(count, long_line_length);
    } else {
      long_line(long_line_length);
    }
  }

  if (const long long ms = env_number("FAKE_TARNO_TICK_MS", 0); ms > 0) tick(ms);
  if (const char* code = env("FAKE_TARNO_EXIT"); code && *code) return std::atoi(code);
  if (env_number("FAKE_TARNO_HANG", 0) != 0) hang();
  return 0;
}
