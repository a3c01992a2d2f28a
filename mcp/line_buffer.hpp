// Cuts a byte stream into lines without copying them out.
//
// Bytes are read straight into the buffer's free space; each complete line is then
// handed out as a view into the buffer, and only an unfinished line is ever moved
// (to the front, to make room). A line may be of any length: the buffer grows as
// long as no line feed comes, and shrinks again after a very long line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace mcp {

class LineBuffer {
 public:
  static constexpr std::size_t initialCapacity = 64 * 1024;

  // Free space of at least `minimum` bytes after the data; invalidates the views
  // handed out before.
  std::span<char> prepare(std::size_t minimum);
  // The first `count` bytes of the space from prepare() now hold data.
  void commit(std::size_t count);
  // The next complete line without its line feed; nothing when no line feed is left.
  std::optional<std::string_view> nextLine();
  // The bytes after the last line feed: an unfinished line.
  std::string_view rest() const noexcept { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void reallocate(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // start of the bytes not yet handed out
  std::size_t end_ = 0;    // end of the data
  std::size_t scanned_ = 0;  // bytes from begin_ known to hold no line feed
};

}  // namespace mcp
