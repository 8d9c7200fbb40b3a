#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "events/event_backlog.h"

namespace tarno {

// The script that hands `batch` to the page: a call of the page's global
// `function` with the batch as JSON text,
//   [name, stamp, [payload, ...], name, stamp, [...], ...]
// in a single-quoted string literal. The page parses it with JSON.parse,
// whose cost it can measure, unlike that of parsing the script itself.
std::string delivery_script(std::string_view function,
                            const std::vector<EventBacklog::Group>& batch);

}  // namespace tarno
