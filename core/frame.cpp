/*
 * Implements length-prefixed framing. The encoder writes a 4-byte big-endian payload length and
 * then the payload. The decoder buffers incoming bytes and cuts out every complete frame. It
 * becomes stuck at the first header that announces a payload over the limit.
 */
#include "core/frame.hpp"

namespace pellarin {

namespace {

constexpr std::size_t headerSize = 4;

// The unsigned char view keeps bytes above 0x7F from sign-extending, and the shifts read
// big-endian on any host: bytes 00 00 01 02 give 258.
std::uint32_t readLength(const char* p) noexcept {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

const char* MCPFrameError::what() const noexcept {
  switch (case_) {
    case Case::frameTooLarge: return "frameTooLarge";
    case Case::truncatedHeader: return "truncatedHeader";
  }
  return "MCPFrameError";
}

std::string MCPFrameCodec::encode(std::string_view payload) {
  const auto n = static_cast<std::int64_t>(payload.size());
  // The limit is checked first, so the narrowing to 32 bits below cannot lose bits.
  if (n > maxFrameSize) throw MCPFrameError::frameTooLarge(n);
  std::string frame;
  frame.reserve(headerSize + payload.size());
  const auto length = static_cast<std::uint32_t>(n);
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>((length >> 16) & 0xFF));
  frame.push_back(static_cast<char>((length >> 8) & 0xFF));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.append(payload);
  return frame;
}

std::vector<std::string> MCPFrameDecoder::append(std::string_view bytes) {
  if (stuckLength_) throw MCPFrameError::frameTooLarge(*stuckLength_);
  buffer_.append(bytes);

  // Frames are cut at a moving offset and the consumed prefix is dropped once at the
  // end, so many small frames in one call cost one move of the remainder, not one
  // per frame.
  std::vector<std::string> payloads;
  std::size_t offset = 0;
  while (buffer_.size() - offset >= headerSize) {
    const std::uint32_t length = readLength(buffer_.data() + offset);
    // Only the offending header is kept, and the length is recorded before throwing, so every
    // later call fails at once without buffering more.
    if (static_cast<std::int64_t>(length) > MCPFrameCodec::maxFrameSize) {
      buffer_.erase(0, offset);
      buffer_.resize(headerSize);
      buffer_.shrink_to_fit();
      stuckLength_ = static_cast<std::int64_t>(length);
      throw MCPFrameError::frameTooLarge(*stuckLength_);
    }
    // A partial payload stays buffered with its header, so the next call reads that header again.
    if (buffer_.size() - offset - headerSize < length) break;
    payloads.emplace_back(buffer_, offset + headerSize, length);
    offset += headerSize + length;
  }
  buffer_.erase(0, offset);
  return payloads;
}

}  // namespace pellarin
