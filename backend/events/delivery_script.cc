#include "events/delivery_script.h"

#include "text/json_string.h"

namespace tarno {
namespace {

// Appends `text` for the inside of a single-quoted script string literal.
// JSON text holds no line breaks; U+2028 and U+2029 may stand in a literal.
void append_quoted(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the run copied as it is
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\'' && text[i] != '\\') continue;
    out.append(text, plain, i - plain);
    out += '\\';
    out += text[i];
    plain = i + 1;
  }
  out.append(text, plain, text.size() - plain);
}

}  // namespace

std::string delivery_script(std::string_view function,
                            const std::vector<EventBacklog::Group>& batch) {
  size_t size = function.size() + 32;
  for (const auto& g : batch) size += g.event.size() + g.payloads.size() + 32;
  std::string script;
  script.reserve(size + size / 8);
  script += "window.";
  script += function;
  script += "('[";
  std::string head;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& g = batch[i];
    head.clear();
    if (i > 0) head += ',';
    append_json_string(head, g.event);
    head += ',';
    head += std::to_string(g.stamp);
    head += ",[";
    append_quoted(script, head);
    append_quoted(script, g.payloads);
    script += ']';
  }
  script += "]');";
  return script;
}

}  // namespace tarno
