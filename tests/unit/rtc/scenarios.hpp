// Scenarios shared by the node-datachannel and Chromium tests. The js peer echoes every message.
#pragma once

#include "harness.hpp"

namespace rtctest {

// Text and binary messages through the echoing peer, both ways, in order and byte for byte,
// messages of the full 64 KiB among them; then messages the page sends by itself; then the sizes
// beyond the limit are refused on send.
inline asio::awaitable<void> exchange(Session& s) {
  std::vector<std::pair<std::string, std::string>> sent;  // kind, bytes
  for (std::size_t i = 0; i < 120; ++i) {
    const std::size_t n = i % 40 == 0 ? rtc::max_message_size : 1 + (i * 997) % 5000;
    if (i % 10 == 3) {
      auto b = binary_pattern(i, n);
      s.dc->send_binary(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
      sent.emplace_back("binary", std::move(b));
    } else {
      auto t = pattern(i, n);
      s.dc->send_text(t);
      sent.emplace_back("text", std::move(t));
    }
  }
  for (std::size_t i = 0; i < sent.size(); ++i) {
    Event e = co_await s.next(30s);
    while (!(e.src == "rtc" && (e.kind == "text" || e.kind == "binary"))) e = co_await s.next(30s);  // states
    EXPECT_EQ(e.src + " " + e.kind, "rtc " + sent[i].first) << "message " << i;
    EXPECT_EQ(e.data.size(), sent[i].second.size()) << "message " << i;
    EXPECT_TRUE(e.data == sent[i].second) << "message " << i << " differs";
  }
  const std::string from_page = "from the page: " + pattern(1, 200);
  const std::string page_bytes = binary_pattern(5, rtc::max_message_size);
  s.js({{"op", "send_text"}, {"text", from_page}});
  s.js({{"op", "send_binary"}, {"b64", base64(page_bytes)}});
  auto t = co_await s.expect("rtc", "text", 30s);
  EXPECT_EQ(t.data, from_page);
  auto b = co_await s.expect("rtc", "binary", 30s);
  EXPECT_TRUE(b.data == page_bytes);

  const std::string big(rtc::max_message_size + 1, 'x');
  EXPECT_THROW(s.dc->send_text(big), rtc::Error);
  EXPECT_THROW(s.dc->send_binary(std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())),
               rtc::Error);
  EXPECT_THROW(s.dc->send_text(std::string("a\0b", 3)), rtc::Error);
  EXPECT_TRUE(s.dc->is_open());  // the refusals left the channel usable
}

// The peer closes the channel: on_close follows and a send then fails with an error.
inline asio::awaitable<void> peer_closes_channel(Session& s) {
  s.js({{"op", "close_channel"}});
  co_await s.expect("rtc", "closed", 30s);
  EXPECT_FALSE(s.dc->is_open());
  try {
    s.dc->send_text("after close");
    ADD_FAILURE() << "a send on the closed channel was accepted";
  } catch (const rtc::Error& e) {
    EXPECT_NE(std::string(e.what()).find("is not open"), std::string::npos) << e.what();
  }
}

}  // namespace rtctest
