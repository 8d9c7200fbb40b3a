#pragma once

// The fields of the keeper's messages (the launch, its answer, the offer):
// numbers in the machine's own byte order (both ends are the same build on
// the same machine) and texts after their length.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarno {

template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

inline void put_text(std::string& out, std::string_view text) {
  put(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Takes fields off the front of a body; every read checks what is left.
class FieldReader {
 public:
  explicit FieldReader(std::string_view body) : rest_(body) {}

  template <typename T>
  std::optional<T> number() {
    T value;
    if (rest_.size() < sizeof value) return std::nullopt;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return value;
  }

  std::optional<std::string_view> text(std::size_t max_bytes) {
    const auto length = number<std::uint32_t>();
    if (!length || *length > max_bytes || *length > rest_.size()) return std::nullopt;
    const std::string_view out = rest_.substr(0, *length);
    rest_.remove_prefix(*length);
    return out;
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace tarno
