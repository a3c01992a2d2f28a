/*
 * Tests the length-prefixed framing. MCPFrameCodec::encode writes a four-byte big-endian payload
 * length before the payload and refuses payloads over maxFrameSize. MCPFrameDecoder takes
 * arbitrary chunks of a stream and returns each payload once its last byte has arrived. Oversize
 * lengths are rejected as soon as the header is complete, and a decoder that has failed keeps
 * failing. frameTooLargeLength checks that a call throws the frameTooLarge case and returns the
 * length that the error reports.
 */
#include "core/frame.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace pellarin {
namespace {

// Builds a byte string from small integers so that headers with zero and high bytes can be written
// literally. Each int is narrowed to char.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

using Payloads = std::vector<std::string>;

// Runs `call` and returns the length carried by the frameTooLarge it must throw.
template <class Fn>
std::int64_t frameTooLargeLength(Fn&& call) {
  // If nothing is thrown, a failure is recorded and -1 is returned. An exception of another type
  // propagates and fails the test.
  try {
    call();
  } catch (const MCPFrameError& e) {
    EXPECT_EQ(e.kind(), MCPFrameError::Case::frameTooLarge);
    return e.length();
  }
  ADD_FAILURE() << "no MCPFrameError thrown";
  return -1;
}

TEST(MCPFrameCodec, EncodesHeaderThenPayload) {
  EXPECT_EQ(MCPFrameCodec::encode(""), bytes({0, 0, 0, 0}));
  EXPECT_EQ(MCPFrameCodec::encode("abc"), bytes({0, 0, 0, 3, 0x61, 0x62, 0x63}));
  // Three distinct non-zero length bytes show the byte order.
  std::string payload(0x0A0B0C, 'x');
  // 0x0A0B0C is 658188 bytes. A header of 00 0A 0B 0C shows that the most significant byte comes
  // first.
  std::string frame = MCPFrameCodec::encode(payload);
  EXPECT_EQ(frame.substr(0, 4), bytes({0x00, 0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(frame.substr(4), payload);
}

TEST(MCPFrameCodec, LimitIsInclusive) {
  std::string largest(MCPFrameCodec::maxFrameSize, 'a');
  std::string frame = MCPFrameCodec::encode(largest);
  // The header 00 10 00 00 shows maxFrameSize is 1048576, so the largest frame is 1048576 + 4 =
  // 1048580 bytes. One more payload byte makes encode throw, reporting 1048577.
  ASSERT_EQ(frame.size(), 1048580u);
  EXPECT_EQ(frame.substr(0, 4), bytes({0x00, 0x10, 0x00, 0x00}));

  std::string tooLarge(MCPFrameCodec::maxFrameSize + 1, 'a');
  EXPECT_EQ(frameTooLargeLength([&] { MCPFrameCodec::encode(tooLarge); }), 1048577);
}

TEST(MCPFrameDecoder, DecodesOneFrame) {
  MCPFrameDecoder decoder;
  // An empty chunk yields nothing. A zero-length frame still yields one empty payload.
  EXPECT_EQ(decoder.append(""), Payloads{});
  EXPECT_EQ(decoder.append(bytes({0, 0, 0, 3, 0x61, 0x62, 0x63})), Payloads{"abc"});
  EXPECT_EQ(decoder.append(bytes({0, 0, 0, 0})), Payloads{""});
}

TEST(MCPFrameDecoder, ByteByByteYieldsPayloadOnLastByte) {
  const Payloads sent = {"first", "", std::string("\0\x01\xff", 3), "last one"};
  std::string stream;
  for (const auto& p : sent) stream += MCPFrameCodec::encode(p);

  MCPFrameDecoder decoder;
  Payloads received;
  std::size_t frameEnd = 0;
  std::size_t next = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    Payloads out = decoder.append(stream.substr(i, 1));
    // frameEnd is the stream position just after the last completed frame. Frame `next` therefore
    // completes on the byte at frameEnd + 4 + its size - 1, and only that byte's append may return
    // a payload. For example, "first" frames to 9 bytes, so it appears when i is 8.
    if (next < sent.size() && i + 1 == frameEnd + 4 + sent[next].size()) {
      ASSERT_EQ(out, Payloads{sent[next]}) << "at byte " << i;
      frameEnd = i + 1;
      ++next;
    } else {
      ASSERT_TRUE(out.empty()) << "at byte " << i;
    }
    received.insert(received.end(), out.begin(), out.end());
  }
  EXPECT_EQ(received, sent);
}

TEST(MCPFrameDecoder, MergedFramesAndPartialTail) {
  std::string third = MCPFrameCodec::encode("third");
  std::string chunk = MCPFrameCodec::encode("one") + MCPFrameCodec::encode("two") + third.substr(0, 2);

  MCPFrameDecoder decoder;
  // The third frame's two-byte partial header is buffered. Its payload appears only once the
  // remaining bytes arrive, and a later empty append yields nothing.
  EXPECT_EQ(decoder.append(chunk), (Payloads{"one", "two"}));
  EXPECT_EQ(decoder.append(third.substr(2, 3)), Payloads{});
  EXPECT_EQ(decoder.append(third.substr(5)), Payloads{"third"});
  EXPECT_EQ(decoder.append(""), Payloads{});
}

TEST(MCPFrameDecoder, ManySmallFramesInOneCall) {
  Payloads sent;
  std::string stream;
  // 20000 frames in one append check that a single call returns every complete frame, in order.
  for (int i = 0; i < 20000; ++i) {
    sent.push_back(std::to_string(i));
    stream += MCPFrameCodec::encode(sent.back());
  }
  MCPFrameDecoder decoder;
  EXPECT_EQ(decoder.append(stream), sent);
}

TEST(MCPFrameDecoder, RandomSplitsReassembleTheStream) {
  std::mt19937 rng(7);
  Payloads sent;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    // Every 50th payload is 70000 bytes, so it spans many chunks. The others are 0 to 299 random
    // bytes, including zero bytes. The fixed seed makes the payloads and splits repeatable.
    std::size_t size = (i % 50 == 0) ? 70000 : rng() % 300;
    std::string p(size, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    sent.push_back(p);
    stream += MCPFrameCodec::encode(p);
  }
  // Limits of 3, 4 and 5 put splits around and inside the four-byte header. A limit of 100000 lets
  // one chunk hold several frames.
  for (std::size_t maxChunk : {1u, 3u, 4u, 5u, 1000u, 100000u}) {
    MCPFrameDecoder decoder;
    Payloads received;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      std::size_t n = std::min<std::size_t>(stream.size() - pos, 1 + rng() % maxChunk);
      Payloads out = decoder.append(std::string_view(stream).substr(pos, n));
      received.insert(received.end(), out.begin(), out.end());
      pos += n;
    }
    EXPECT_EQ(received, sent) << "chunks of at most " << maxChunk;
  }
}

TEST(MCPFrameDecoder, LargestFrameIsAccepted) {
  MCPFrameDecoder decoder;
  // A header of exactly maxFrameSize is accepted, and the decoder then waits. The payload comes
  // back only after all 1048576 bytes have arrived, across two appends.
  EXPECT_EQ(decoder.append(bytes({0x00, 0x10, 0x00, 0x00})), Payloads{});
  std::string payload(MCPFrameCodec::maxFrameSize, 'z');
  EXPECT_EQ(decoder.append(std::string_view(payload).substr(0, 1000)), Payloads{});
  Payloads out = decoder.append(std::string_view(payload).substr(1000));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], payload);
}

TEST(MCPFrameDecoder, OversizeHeaderFailsAtOnce) {
  struct Case {
    std::string header;
    std::int64_t length;
  };
  // Lengths are read as unsigned. FF FF FF FF reports 4294967295 and 80 00 00 00 reports
  // 2147483648, not negative values.
  for (const Case& c : {Case{bytes({0x00, 0x10, 0x00, 0x01}), 1048577},
                        Case{bytes({0xFF, 0xFF, 0xFF, 0xFF}), 4294967295LL},
                        Case{bytes({0x80, 0x00, 0x00, 0x00}), 2147483648LL}}) {
    MCPFrameDecoder decoder;
    // No payload byte follows: the header alone decides.
    EXPECT_EQ(frameTooLargeLength([&] { decoder.append(c.header); }), c.length);
  }
}

TEST(MCPFrameDecoder, OversizeHeaderSplitAcrossCalls) {
  MCPFrameDecoder decoder;
  // The length is checked only once all four header bytes are in. The first three bytes, given
  // over two calls, return nothing.
  EXPECT_EQ(decoder.append(bytes({0x00, 0x10})), Payloads{});
  EXPECT_EQ(decoder.append(bytes({0x00})), Payloads{});
  EXPECT_EQ(frameTooLargeLength([&] { decoder.append(bytes({0x01})); }), 1048577);
}

TEST(MCPFrameDecoder, FailureDropsTheCallAndSticks) {
  MCPFrameDecoder decoder;
  std::string chunk = MCPFrameCodec::encode("complete") + bytes({0x00, 0x20, 0x00, 0x00}) + "trailing";
  // The complete "complete" frame before the oversize header is not returned, because the
  // exception discards the whole call's output. 00 20 00 00 is 0x200000, or 2097152.
  EXPECT_EQ(frameTooLargeLength([&] { decoder.append(chunk); }), 0x200000);
  // Stuck: every later call fails the same way, also with no bytes or a valid frame.
  EXPECT_EQ(frameTooLargeLength([&] { decoder.append(""); }), 0x200000);
  EXPECT_EQ(frameTooLargeLength([&] { decoder.append(MCPFrameCodec::encode("valid")); }), 0x200000);
}

TEST(MCPFrameError, Equality) {
  EXPECT_EQ(MCPFrameError::frameTooLarge(5), MCPFrameError::frameTooLarge(5));
  EXPECT_NE(MCPFrameError::frameTooLarge(5), MCPFrameError::frameTooLarge(6));
  // Equality compares the case and, for frameTooLarge, the length. what() gives the case name.
  EXPECT_NE(MCPFrameError::frameTooLarge(5), MCPFrameError::truncatedHeader());
  EXPECT_NE(MCPFrameError::truncatedHeader(), MCPFrameError::frameTooLarge(0));
  EXPECT_EQ(MCPFrameError::truncatedHeader(), MCPFrameError::truncatedHeader());
  EXPECT_STREQ(MCPFrameError::frameTooLarge(5).what(), "frameTooLarge");
  EXPECT_STREQ(MCPFrameError::truncatedHeader().what(), "truncatedHeader");
}

}  // namespace
}  // namespace pellarin
