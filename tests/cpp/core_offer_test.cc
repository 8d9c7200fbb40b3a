// The wire form of a keeper's offer.
#include "keeper/core_offer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "keeper/kept_stream.h"

namespace tarno {
namespace {

// Every test that needs a valid offer starts from this one; `ended` stays unset, which stands for
// a core still running.
CoreOffer sample() {
  CoreOffer offer;
  offer.pid = 4242;
  offer.mode = "server";
  offer.started_ns = 123456789012345;
  offer.stdout_tail = "half a li";
  // The length is passed because the second byte is NUL: built from the bare literal, the string
  // would end after 0xff.
  offer.stderr_tail = std::string("\xff\0x", 3);  // raw bytes, not checked
  offer.keeper_stays = true;
  // The empty last argument must survive the trip, so an encoding that drops empty strings would
  // fail RoundTrip.
  offer.args = {"server", "--listen", "0.0.0.0:51820", ""};
  offer.line_count = 3;
  return offer;
}

// decode_offer_body takes the frame without its header, so the header is cut off here.
std::string body_of(const CoreOffer& offer) {
  return encode_offer(offer).substr(kOfferHeaderBytes);
}

// Encodes the sample, checks that the header states the exact body size, then decodes the rest and
// compares it field by field.
TEST(CoreOffer, RoundTrip) {
  const std::string frame = encode_offer(sample());
  ASSERT_EQ(offer_body_length(frame), frame.size() - kOfferHeaderBytes);
  Result<CoreOffer> back = decode_offer_body(frame.substr(kOfferHeaderBytes));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back.value().keeper_stays);
  EXPECT_EQ(back.value().args, sample().args);
  const CoreOffer& o = back.value();
  EXPECT_EQ(o.pid, 4242);
  EXPECT_EQ(o.mode, "server");
  EXPECT_EQ(o.started_ns, 123456789012345);
  EXPECT_EQ(o.stdout_tail, "half a li");
  EXPECT_EQ(o.stderr_tail, std::string("\xff\0x", 3));
  EXPECT_EQ(o.line_count, 3u);
  EXPECT_FALSE(o.ended);

  // The end of a core that ended while no panel ran, with and without its status.
  for (const std::optional<int> status : {std::optional<int>(0x0300), std::optional<int>()}) {
    CoreOffer ended = sample();
    // 0x0300 is the wait status of exit 3. With the empty status, `ended` itself must still be
    // set: an end of unknown kind is not the same as no end.
    ended.ended = CoreEnd{status, 1'765'000'000};
    Result<CoreOffer> again = decode_offer_body(body_of(ended));
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again.value().ended);
    EXPECT_EQ(again.value().ended->wait_status, status);
    EXPECT_EQ(again.value().ended->unix_seconds, 1'765'000'000);
  }
}

TEST(CoreOffer, LineFramesAreCheckedOneByOne) {
  EXPECT_TRUE(check_offer_line(""));
  EXPECT_TRUE(check_offer_line("[ERR] three \xc3\xa9"));
  // The six bytes of "[OUT] " come on top of the longest line the splitter allows, so the offer's
  // line bound must leave room for the prefix.
  EXPECT_TRUE(check_offer_line("[OUT] " + std::string(LogLineSplitter::kMaxLineBytes, 'x')));
  // 0xc3 opens a two-byte sequence, but "(" is no continuation byte.
  EXPECT_EQ(check_offer_line("\xc3(").error(), "a line of the offer is not UTF-8");
  EXPECT_EQ(check_offer_line(std::string(kMaxOfferLineBytes + 1, 'x')).error(),
            "a line of the offer is too long");
  EXPECT_EQ(offer_body_length(encode_frame_header(48 * 1024)), 48u * 1024);
}

TEST(CoreOffer, EveryCutIsRefused) {
  const std::string body = body_of(sample());
  // Stops one short of the full size, since the whole body is valid. Starting at 0 covers the
  // empty body too.
  for (size_t length = 0; length < body.size(); ++length) {
    EXPECT_FALSE(decode_offer_body(body.substr(0, length))) << "cut at " << length;
  }
}

TEST(CoreOffer, BadFieldsAreRefused) {
  struct Case {
    const char* name;
    void (*change)(CoreOffer&);
    const char* error;
  };
  const Case cases[] = {
      {"no pid", [](CoreOffer& o) { o.pid = 0; }, "the offer names no process"},
      {"negative pid", [](CoreOffer& o) { o.pid = -5; }, "the offer names no process"},
      {"unknown mode", [](CoreOffer& o) { o.mode = "relay"; }, "the offer names an unknown mode"},
      {"negative start", [](CoreOffer& o) { o.started_ns = -1; },
       "the offer's start is before the clock's"},
      {"a tail over the bound",
       [](CoreOffer& o) { o.stdout_tail.assign(KeptStream::kMaxTailBytes + 1, 'a'); },
       "the offer is cut short"},
      {"too many arguments", [](CoreOffer& o) { o.args.assign(65, "x"); },
       "the offer's command line is garbled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOffer offer = sample();
    // Each case spoils one field of a fresh sample, so the expected error can come from that field
    // alone. encode_offer writes the bad value as it is; the refusal has to come from the decoder.
    c.change(offer);
    Result<CoreOffer> back = decode_offer_body(body_of(offer));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), c.error);
  }
}

TEST(CoreOffer, ForeignBytesAreRefused) {
  EXPECT_EQ(decode_offer_body("hello").error(), "not a keeper's offer");
  // Together with EveryCutIsRefused this pins the length: a valid body is refused with a byte
  // missing or a byte added.
  EXPECT_EQ(decode_offer_body(body_of(sample()) + "x").error(), "the offer has bytes left over");
  EXPECT_EQ(decode_offer_body(std::string(kMaxOfferBodyBytes + 1, 't')).error(),
            "the offer is too large");
}

}  // namespace
}  // namespace tarno
