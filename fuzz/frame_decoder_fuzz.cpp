// The frame decoder against a plain reference cut of the same bytes, under
// whatever chunking the input describes.
//
// The input is a list of operations, each one call of append(): literal bytes, a
// header with a length near the limit, a frame around a run of one byte (cut
// anywhere), a bare run, or nothing at all. Runs let small inputs reach frames of
// a megabyte. Choices and lengths come from the end of the input and literal bytes
// from the front (FuzzedDataProvider's split), so mutating one rarely shifts the
// other.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame.hpp"

namespace {

using pellarin::MCPFrameCodec;
using pellarin::MCPFrameDecoder;
using pellarin::MCPFrameError;

constexpr std::size_t headerSize = 4;
constexpr std::size_t maxPayload = static_cast<std::size_t>(MCPFrameCodec::maxFrameSize);
// A header within the limit and all but one byte of its payload.
constexpr std::size_t maxBuffered = maxPayload + headerSize - 1;
// Keeps one run's memory and time bounded.
constexpr std::size_t maxStream = 3 * maxPayload;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame decoder: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

std::string headerBytes(std::uint32_t length) {
  std::string h(headerSize, '\0');
  h[0] = static_cast<char>(length >> 24);
  h[1] = static_cast<char>(length >> 16);
  h[2] = static_cast<char>(length >> 8);
  h[3] = static_cast<char>(length);
  return h;
}

std::uint32_t readLength(const std::string& s, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::uint32_t interestingLength(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0;
    case 1: return static_cast<std::uint32_t>(maxPayload);
    case 2: return static_cast<std::uint32_t>(maxPayload + 1);
    case 3: return static_cast<std::uint32_t>(maxPayload - 1);
    case 4: return 0xFFFFFFFFu;
    case 5: return 0x80000000u;
    case 6: return in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    default: return in.ConsumeIntegral<std::uint32_t>();
  }
}

// The straightforward cut: everything fed so far, frames taken off the front.
// Frames are views into the buffer, valid until the next feed.
struct Reference {
  std::string unconsumed;
  std::size_t cut = 0;  // bytes at the front that the frames of the last feed took
  std::vector<std::string_view> frames;
  bool stuck = false;
  std::uint32_t stuckLength = 0;

  // Cuts the frames completed by `chunk`; sets `stuck` once an oversize header is complete.
  void feed(std::string_view chunk) {
    unconsumed.erase(0, cut);
    cut = 0;
    frames.clear();
    if (stuck) return;
    unconsumed.append(chunk);
    while (unconsumed.size() - cut >= headerSize) {
      const std::uint32_t length = readLength(unconsumed, cut);
      if (length > maxPayload) {
        stuck = true;
        stuckLength = length;
        return;
      }
      if (unconsumed.size() - cut - headerSize < length) return;
      frames.push_back(std::string_view(unconsumed).substr(cut + headerSize, length));
      cut += headerSize + length;
    }
  }

  std::size_t held() const { return unconsumed.size() - cut; }
};

// Mostly short, often right at the limit, sometimes anything up to just past it.
std::size_t runLength(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: return in.ConsumeIntegralInRange<std::size_t>(0, 256);
    case 2: return in.ConsumeIntegralInRange<std::size_t>(maxPayload - 4, maxPayload + 2);
    default: return in.ConsumeIntegralInRange<std::size_t>(0, maxPayload + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  MCPFrameDecoder decoder;
  Reference reference;
  std::size_t fed = 0;
  std::size_t delivered = 0;  // bytes of the stream cut into frames that came out

  while (in.remaining_bytes() > 0 && fed < maxStream) {
    std::string chunk;
    // Literal bytes are the common case: megabyte runs are slow to fuzz with.
    enum Op { literal = 0, header = 10, runFrame = 12, run = 13, empty = 14, last = 15 };
    const int op = in.ConsumeIntegralInRange<int>(0, last);
    if (op < header) {
      chunk = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 64));
    } else if (op < runFrame) {
      chunk = headerBytes(interestingLength(in));
    } else if (op == runFrame) {
      // A whole frame whose payload is a long run: the buffer then holds up to a
      // megabyte, the case the size bound is about.
      const std::size_t n = runLength(in);
      const std::string payload(n, in.ConsumeIntegral<char>());
      if (n > maxPayload) {
        try {
          (void)MCPFrameCodec::encode(payload);
          fail("encode accepted an oversize payload");
        } catch (const MCPFrameError& e) {
          check(e == MCPFrameError::frameTooLarge(static_cast<std::int64_t>(n)), "encode: wrong error");
        }
        chunk = headerBytes(static_cast<std::uint32_t>(n)) + payload;
      } else {
        chunk = MCPFrameCodec::encode(payload);
      }
      // Cut it where the input says, so the tail lands in a later call.
      chunk.resize(in.ConsumeIntegralInRange<std::size_t>(0, chunk.size()));
    } else if (op == run) {
      const std::size_t n = runLength(in);
      chunk = std::string(n, in.ConsumeIntegral<char>());
    }  // else an empty call
    fed += chunk.size();

    reference.feed(chunk);
    if (reference.stuck) {
      try {
        (void)decoder.append(chunk);
        fail("an oversize header did not throw");
      } catch (const MCPFrameError& e) {
        check(e == MCPFrameError::frameTooLarge(reference.stuckLength), "wrong frameTooLarge length");
        check(e.kind() == MCPFrameError::Case::frameTooLarge, "wrong error case");
      }
      continue;  // stuck for good: every later call must throw the same
    }

    const std::vector<std::string> got = decoder.append(chunk);
    check(got.size() == reference.frames.size(), "frame count differs from the reference cut");
    for (std::size_t i = 0; i < got.size(); ++i) {
      check(got[i] == reference.frames[i], "payload differs from the reference cut");
      if (got[i].size() <= 4096)
        check(MCPFrameCodec::encode(got[i]) == headerBytes(static_cast<std::uint32_t>(got[i].size())) + got[i],
              "encode does not rebuild the frame");
      delivered += headerSize + got[i].size();
    }
    check(fed - delivered <= maxBuffered, "decoder holds more than a header and a partial payload");
    check(fed - delivered == reference.held(), "held bytes differ from the reference");
  }
  return 0;
}
