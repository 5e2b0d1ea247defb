// Addresses, percent-encoding, the token requirement, retry-after waits, status texts and header
// value rules.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tracker/tracker.hpp"

using namespace kv::tracker;
using kv::app::Config;

namespace {
// Builds a config with a fixed device id; passing nullopt leaves the tracker unset so the
// functions under test fall back to the default address.
Config with_tracker(std::optional<std::string> t) {
  Config c;
  c.device_id = "dev";
  c.tracker = std::move(t);
  return c;
}
}  // namespace

// Only trailing slashes are cut, so a trailing space survives and "///" collapses to empty, while
// tracker_or_default returns the configured text untouched.
TEST(TrackerAddress, BaseUrlStripsTrailingSlashesOnly) {
  EXPECT_EQ(tracker_base_url(with_tracker("http://h/base//")), "http://h/base");
  EXPECT_EQ(tracker_base_url(with_tracker("http://h:8080")), "http://h:8080");
  EXPECT_EQ(tracker_base_url(with_tracker("http://h/ ")), "http://h/ ");
  EXPECT_EQ(tracker_base_url(with_tracker("///")), "");
  EXPECT_EQ(tracker_base_url(with_tracker("")), "");
  EXPECT_EQ(tracker_base_url(with_tracker(std::nullopt)), std::string(kv::app::kDefaultTracker));
  EXPECT_EQ(tracker_or_default(with_tracker("http://h/base//")), "http://h/base//");
  EXPECT_EQ(tracker_or_default(with_tracker(std::nullopt)), std::string(kv::app::kDefaultTracker));
}

// The cases show that letters and "-._~@" pass through, digits are escaped (for example '1'
// becomes %31), and each UTF-8 byte of a wide character gets its own uppercase %XX.
TEST(TrackerAddress, EncodeQueryValue) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a1b2", "a%31b%32"},
      {"a b/c", "a%20b%2Fc"},
      {"rel-2.0_beta~@", "rel-%32.%30_beta~@"},
      {"中", "%E4%B8%AD"},
      {"", ""},
      {"AZaz?&=%+#", "AZaz%3F%26%3D%25%2B%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
}

// Only an unset token throws; an empty token counts as present and comes back as is.
TEST(TrackerAddress, RequireToken) {
  Config c = with_tracker("http://h");
  try {
    require_token(c);
    FAIL() << "no error";
  } catch (const kv::Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"尚未兑换邀请码，请先运行 login --code <邀请码>"});
  }
  c.token = "";
  EXPECT_EQ(require_token(c), "");
  c.token = "t";
  EXPECT_EQ(require_token(c), "t");
}

// A plain decimal with at most one leading '+' is used, capped at 10 seconds ("60" gives 10).
// Anything else falls back to 1 second, including "18446744073709551616", which is one past the
// largest 64-bit value and so overflows.
TEST(TrackerThrottle, RetryWait) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string_view> header;
    int wait;
  } cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"3", 3},
      {"0", 0},
      {"10", 10},
      {"60", 10},
      {"+2", 2},
      {"18446744073709551615", 10},
      {"18446744073709551616", 1},
      {"-1", 1},
      {"+", 1},
      {"-", 1},
      {"++2", 1},
      {" 2", 1},
      {"2 ", 1},
      {"1.5", 1},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 1},
      {"\x80", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retry_wait(c.header), seconds(c.wait)) << (c.header ? std::string(*c.header) : "<none>");
}

// Codes with no known reason phrase keep their number and get the placeholder text.
TEST(TrackerHttp, StatusText) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(502), "502 Bad Gateway");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(400), "400 Bad Request");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// is_valid_header_value admits tab and bytes of 0x80 and above but no other control byte or DEL.
// header_text is stricter and also returns nullopt for any byte of 0x80 and above.
TEST(TrackerHttp, HeaderValueRules) {
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("tok\ten ~"));
  EXPECT_TRUE(is_valid_header_value("中文\x80\xff"));
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7f"),
                          std::string(1, '\0'), std::string("\x1f")})
    EXPECT_FALSE(is_valid_header_value(bad));

  EXPECT_EQ(header_text(std::nullopt), std::nullopt);
  EXPECT_EQ(header_text(std::string_view("")), "");
  EXPECT_EQ(header_text(std::string_view("wm\t~ ")), "wm\t~ ");
  EXPECT_EQ(header_text(std::string_view("w\x80")), std::nullopt);
  EXPECT_EQ(header_text(std::string_view("w\x7f")), std::nullopt);
}
