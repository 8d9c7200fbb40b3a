/*
 * Checks the script text that delivery_script makes from a batch of event groups. literal_of
 * strips the call around the single-quoted literal and undoes its escapes; the tests then look at
 * the JSON text inside. That separates the two layers of quoting, so each is checked on its own.
 */
#include "events/delivery_script.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarno {
namespace {

using nlohmann::json;

// The text inside the script's single-quoted literal, unescaped.
std::string literal_of(const std::string& script, std::string_view function) {
  const std::string head = "window." + std::string(function) + "('";
  EXPECT_TRUE(script.starts_with(head)) << script;
  EXPECT_TRUE(script.ends_with("');")) << script;
  // The 3 is the closing quote, parenthesis and semicolon: of the 15 characters in window.f('[]');
  // the head takes 10, which leaves the 2 of the body.
  const std::string_view body =
      std::string_view(script).substr(head.size(), script.size() - head.size() - 3);
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      ++i;
      EXPECT_TRUE(body[i] == '\\' || body[i] == '\'') << "only quotes and backslashes escaped";
    } else {
      EXPECT_NE(body[i], '\'') << "a bare quote would end the literal";
    }
    text += body[i];
  }
  return text;
}

TEST(DeliveryScript, CarriesTheBatchAsJsonTextInOrder) {
  // JSON does not escape an apostrophe but does write backslashes, so this one line makes the
  // script escape both.
  const std::string tricky = json("[OUT] it's a \"quoted\" C:\\path\n\u2026").dump();
  const std::vector<EventBacklog::Group> batch = {
      {"vpn-log", 3, json("[OUT] a").dump() + "," + tricky, 2},
      {"vpn-status", 3, R"({"running":true,"mode":"client","uptime_secs":0})", 1},
      {"vpn-log", 4, json("[ERR] b").dump(), 1},
  };
  const std::string text = literal_of(delivery_script("deliver", batch), "deliver");
  EXPECT_EQ(json::parse(text),
            json::parse(R"(["vpn-log", 3, ["[OUT] a", "[OUT] it's a \"quoted\" C:\\path\n\u2026"],
                            "vpn-status", 3, [{"running": true, "mode": "client", "uptime_secs": 0}],
                            "vpn-log", 4, ["[ERR] b"]])"));
}

TEST(DeliveryScript, EmptyBatchIsAnEmptyArray) {
  EXPECT_EQ(literal_of(delivery_script("f", {}), "f"), "[]");
}

}  // namespace
}  // namespace tarno
