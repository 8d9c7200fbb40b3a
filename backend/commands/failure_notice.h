#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarno {

// A failure the user acts on that no call of the page was waiting for (the
// keyring refusing to keep the auth key): kept for the page that shows it
// until it is over, and told to the desktop as it happens (which notifies
// while the window is hidden). Loop thread only.
class FailureNotice {
 public:
  using Tell = std::function<void(const std::string& text)>;

  explicit FailureNotice(Tell tell = nullptr) : tell_(std::move(tell)) {}

  void report(const std::string& text);
  // What it was about works again.
  void clear() { text_.reset(); }
  const std::optional<std::string>& text() const { return text_; }

 private:
  Tell tell_;
  std::optional<std::string> text_;
};

}  // namespace tarno
