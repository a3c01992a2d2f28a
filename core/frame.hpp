// Framing of the host application's socket stream.
//
// Every message, in both directions, is one frame: a 4-byte unsigned big-endian
// length counting the payload only, then the payload. Payloads are opaque here.
// Byte buffers are std::string.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellarin {

// The framing failure. Carries no message of its own; what() names the case.
class MCPFrameError : public std::exception {
 public:
  enum class Case { frameTooLarge, truncatedHeader };

  // The offending payload length: the payload's size when encoding, the header's
  // value read as unsigned when decoding.
  static MCPFrameError frameTooLarge(std::int64_t length) noexcept { return {Case::frameTooLarge, length}; }
  // Declared for completeness; nothing raises it (a stream that ends inside a frame
  // is not detected at this level).
  static MCPFrameError truncatedHeader() noexcept { return {Case::truncatedHeader, 0}; }

  Case kind() const noexcept { return case_; }
  // Meaningful for frameTooLarge only; 0 otherwise.
  std::int64_t length() const noexcept { return length_; }

  const char* what() const noexcept override;

  friend bool operator==(const MCPFrameError& a, const MCPFrameError& b) noexcept {
    return a.case_ == b.case_ && (a.case_ != Case::frameTooLarge || a.length_ == b.length_);
  }

 private:
  MCPFrameError(Case c, std::int64_t length) noexcept : case_(c), length_(length) {}

  Case case_;
  std::int64_t length_;
};

struct MCPFrameCodec {
  MCPFrameCodec() = delete;

  // Largest payload in bytes, inclusive; binds the encoder and the decoder alike.
  static constexpr std::int64_t maxFrameSize = 1048576;

  // The whole frame for `payload`; throws MCPFrameError::frameTooLarge when the
  // payload exceeds maxFrameSize (tested before anything is allocated).
  static std::string encode(std::string_view payload);
};

// Cuts a byte stream, handed over in pieces of any size, into frame payloads.
// One owner calls it from one serial context; it takes no locks.
class MCPFrameDecoder {
 public:
  // The payloads of every frame completed by these bytes, in arrival order (empty
  // when none is complete). A header announcing more than maxFrameSize bytes throws
  // frameTooLarge as soon as its 4 bytes are in; frames cut earlier in that call are
  // not delivered. The decoder is then stuck: every later call throws the same
  // error, so its owner must treat the failure as the end of the stream.
  std::vector<std::string> append(std::string_view bytes);

 private:
  // Unconsumed bytes only: at most a header within the limit and part of its payload
  // between calls that return normally.
  std::string buffer_;
  // Once stuck, the buffer keeps only the offending header; what arrives after it
  // can never be read, so it is not kept.
  std::optional<std::int64_t> stuckLength_;
};

}  // namespace pellarin
