/*
 * Checks percent-encoding with two kept sets. kUnreserved keeps letters, digits and "-._~".
 * kTrackerValue keeps letters, "-._~" and '@' but encodes digits. Every other byte becomes exactly
 * one upper-case %XX triple, and multi-byte UTF-8 is encoded byte by byte.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kv::percent::encode;
using kv::percent::kTrackerValue;
using kv::percent::kUnreserved;

TEST(Percent, BothKeptSets) {
  struct Case {
    std::string in, unreserved, tracker;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a1b2", "a1b2", "a%31b%32"},
      {"0123456789", "0123456789", "%30%31%32%33%34%35%36%37%38%39"},
      {"rel-2.0_beta~@", "rel-2.0_beta~%40", "rel-%32.%30_beta~@"},
      {"AZaz-._~", "AZaz-._~", "AZaz-._~"},
      {"a b+c/d?e&f=g%h", "a%20b%2Bc%2Fd%3Fe%26f%3Dg%25h", "a%20b%2Bc%2Fd%3Fe%26f%3Dg%25h"},
      {"\xc3\xa9\xe4\xb8\xad", "%C3%A9%E4%B8%AD", "%C3%A9%E4%B8%AD"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.in, kUnreserved), c.unreserved) << c.in;
    EXPECT_EQ(encode(c.in, kTrackerValue), c.tracker) << c.in;
  }
}

// Every byte value: kept ones copied, the rest as exactly one upper-case triple.
TEST(Percent, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    const bool digit = b >= '0' && b <= '9';
    const bool unreserved = letter || digit || b == '-' || b == '.' || b == '_' || b == '~';
    // Unlike the unreserved set, this one has no digits and adds '@'.
    const bool tracker = letter || b == '-' || b == '.' || b == '@' || b == '_' || b == '~';
    constexpr const char* kDigits = "0123456789ABCDEF";
    // Builds the expected triple from the byte's high and low nibbles, so 0x7f gives %7F and 0xff
    // gives %FF.
    const std::string triple = {'%', kDigits[b >> 4], kDigits[b & 15]};
    EXPECT_EQ(encode(in, kUnreserved), unreserved ? in : triple) << b;
    EXPECT_EQ(encode(in, kTrackerValue), tracker ? in : triple) << b;
  }
}

}  // namespace
