/*
 * Tests LineBuffer, which takes bytes through prepare and commit and hands out complete lines from
 * nextLine, keeping an unfinished tail in rest(). The cut helper imitates reads of a fixed size.
 * The tests check that lines come out the same for any chunk size. They also check that a long
 * line grows the buffer, which shrinks on the next prepare, and that a partial line survives while
 * room is made.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mcp/line_buffer.hpp"

namespace {

// Feeds `input` in pieces of `piece` bytes and collects the lines handed out.
std::vector<std::string> cut(std::string_view input, std::size_t piece, mcp::LineBuffer& buffer) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::size_t n = std::min(piece, input.size() - at);
    auto space = buffer.prepare(n);
    // Copying n bytes into a smaller space would overrun it, so the helper stops here.
    if (space.size() < n) {
      ADD_FAILURE() << "prepare gave " << space.size() << " bytes for " << n;
      return lines;
    }
    std::memcpy(space.data(), input.data() + at, n);
    buffer.commit(n);
    while (auto line = buffer.nextLine()) lines.emplace_back(*line);
  }
  return lines;
}

TEST(LineBuffer, LinesSurviveAnyCutOfTheStream) {
  // Lines split only on "\n", so "\r\n" leaves the "\r" in the line. "third" has no feed and stays
  // in rest().
  std::string input = "first\n\nsecond line\r\nthird";
  // A piece of 1 feeds the input byte by byte, and a piece of 100 feeds all 25 bytes at once.
  for (std::size_t piece : {1u, 2u, 5u, 7u, 100u}) {
    mcp::LineBuffer buffer;
    EXPECT_EQ(cut(input, piece, buffer), (std::vector<std::string>{"first", "", "second line\r"})) << piece;
    EXPECT_EQ(buffer.rest(), "third") << piece;
  }
}

TEST(LineBuffer, AVeryLongLineGrowsTheBufferAndItShrinksAfterwards) {
  // The capacity must grow to hold the whole 5 MiB line. After that line is taken, prepare(16)
  // must shrink it back to at most four times the initial capacity.
  std::string longLine(5 * 1024 * 1024 + 3, 'x');
  std::string input = "a\n" + longLine + "\nb\n";
  mcp::LineBuffer buffer;
  auto lines = cut(input, 64 * 1024, buffer);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], longLine);
  EXPECT_EQ(lines[2], "b");
  EXPECT_GE(buffer.capacity(), longLine.size());
  buffer.prepare(16);
  EXPECT_LE(buffer.capacity(), 4 * mcp::LineBuffer::initialCapacity);
  EXPECT_TRUE(buffer.rest().empty());
}

TEST(LineBuffer, AnUnfinishedLineIsKeptWhileRoomIsMade) {
  mcp::LineBuffer buffer;
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "line " + std::to_string(i) + "\n";
  many += "tail";
  // Pieces of 4093 bytes cut lines in the middle. The bound of twice the initial capacity shows
  // that consumed space is reclaimed instead of the buffer growing with the stream.
  auto lines = cut(many, 4093, buffer);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[12345], "line 12345");
  EXPECT_EQ(buffer.rest(), "tail");
  EXPECT_LE(buffer.capacity(), 2 * mcp::LineBuffer::initialCapacity);
}

}  // namespace
