/*
 * Fills the free space after the data, then hands out lines up to each line feed by moving begin_.
 * prepare() slides the unfinished line to the front before it reallocates. scanned_ counts from
 * begin_, so both moves keep it valid, and each search resumes where the last one stopped.
 */
#include "mcp/line_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace mcp {

void LineBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<char[]> fresh(new char[capacity]);
  std::size_t live = end_ - begin_;
  if (live > 0) std::memcpy(fresh.get(), data_.get() + begin_, live);
  data_ = std::move(fresh);
  capacity_ = capacity;
  begin_ = 0;
  end_ = live;
}

std::span<char> LineBuffer::prepare(std::size_t minimum) {
  std::size_t live = end_ - begin_;
  // Example: 10 live bytes and a minimum of 4096 give 64 KiB, so the buffer shrinks only when its
  // capacity is above 256 KiB.
  std::size_t comfortable = std::max(initialCapacity, 2 * (live + minimum));
  if (capacity_ > 4 * comfortable) {
    // A huge line has been handed out: give its memory back.
    reallocate(comfortable);
  } else if (capacity_ - end_ < minimum) {
    if (live + minimum <= capacity_) {
      // The source and destination ranges can overlap, hence memmove.
      if (live > 0) std::memmove(data_.get(), data_.get() + begin_, live);
      begin_ = 0;
      end_ = live;
    } else {
      reallocate(std::max({live + minimum, 2 * capacity_, initialCapacity}));
    }
  }
  return {data_.get() + end_, capacity_ - end_};
}

// The count is clamped so that end_ never passes capacity_.
void LineBuffer::commit(std::size_t count) { end_ += std::min(count, capacity_ - end_); }

std::optional<std::string_view> LineBuffer::nextLine() {
  const char* start = data_.get() + begin_;
  std::size_t available = end_ - begin_;
  if (scanned_ >= available) return std::nullopt;
  const void* hit = std::memchr(start + scanned_, '\n', available - scanned_);
  if (!hit) {
    scanned_ = available;
    return std::nullopt;
  }
  std::size_t length = static_cast<const char*>(hit) - start;
  begin_ += length + 1;
  scanned_ = 0;
  return std::string_view(start, length);
}

}  // namespace mcp
