// The frame decoder as the socket client feeds it: a stream of frames handed over
// in 8 KiB reads, and the frame encoder on a large payload.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench/micro/fixtures.hpp"
#include "core/frame.hpp"

namespace {

using pellarin::MCPFrameCodec;
using pellarin::MCPFrameDecoder;

// About 4 MiB of frames whose payloads are `payload` bytes each.
std::string frameStream(std::size_t payload) {
  std::string one = MCPFrameCodec::encode(std::string(payload, 'p'));
  std::string stream;
  std::size_t count = std::max<std::size_t>(4, (4u << 20) / one.size());
  stream.reserve(count * one.size());
  for (std::size_t i = 0; i < count; ++i) stream += one;
  return stream;
}

void BM_FrameDecoder_8KiBReads(benchmark::State& state) {
  const std::string stream = frameStream(static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t read = 8192;
  std::size_t frames = 0;
  for (auto _ : state) {
    MCPFrameDecoder decoder;
    for (std::size_t at = 0; at < stream.size(); at += read) {
      auto payloads = decoder.append(std::string_view(stream).substr(at, read));
      frames += payloads.size();
      benchmark::DoNotOptimize(payloads.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
// A small reply, a medium one, and a tool result near the frame limit.
BENCHMARK(BM_FrameDecoder_8KiBReads)->Arg(100)->Arg(4096)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_FrameCodec_Encode(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    std::string frame = MCPFrameCodec::encode(payload);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_FrameCodec_Encode)->Arg(100)->Arg(1000000);

}  // namespace
