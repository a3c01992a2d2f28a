// JSONValue equality and hashing of large values. The two sides of an equality are
// read separately from text, so they share no storage and every member is
// compared. Keys are ASCII, non-ASCII (the same bytes on both sides), or
// non-ASCII spelled precomposed on one side and decomposed on the other.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/fixtures.hpp"
#include "core/hasher.hpp"
#include "core/json_value.hpp"

namespace {

using bench::Keys;
using pellarin::JSONValue;

constexpr std::size_t members = 20000;

struct Pair {
  std::string text;
  JSONValue a;
  JSONValue b;
};

const Pair& pair(Keys left, Keys right) {
  auto make = [](Keys l, Keys r) {
    Pair p;
    p.text = bench::largeObjectJSON(members, l);
    p.a = JSONValue::parse(p.text);
    p.b = JSONValue::parse(bench::largeObjectJSON(members, r));
    if (!(p.a == p.b)) throw std::logic_error("the two sides of the equality benchmark differ");
    return p;
  };
  static const Pair ascii = make(Keys::ascii, Keys::ascii);
  static const Pair nfc = make(Keys::nfc, Keys::nfc);
  static const Pair mixed = make(Keys::nfc, Keys::nfd);
  if (left == Keys::ascii) return ascii;
  return right == Keys::nfd ? mixed : nfc;
}

void BM_JSONValue_Equal(benchmark::State& state, Keys left, Keys right) {
  const Pair& p = pair(left, right);
  for (auto _ : state) benchmark::DoNotOptimize(p.a == p.b);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
  state.counters["members/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * members * 5), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_JSONValue_Equal, ascii_keys, Keys::ascii, Keys::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JSONValue_Equal, non_ascii_keys, Keys::nfc, Keys::nfc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JSONValue_Equal, non_ascii_nfc_vs_nfd, Keys::nfc, Keys::nfd)->Unit(benchmark::kMillisecond);

void BM_JSONValue_Hash(benchmark::State& state, Keys keys) {
  const Pair& p = pair(keys, keys);
  for (auto _ : state) benchmark::DoNotOptimize(p.a.hashValue());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
}
BENCHMARK_CAPTURE(BM_JSONValue_Hash, ascii_keys, Keys::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JSONValue_Hash, non_ascii_keys, Keys::nfc)->Unit(benchmark::kMillisecond);

// Building the value from text, for scale: what equality and hashing cost next to reading.
void BM_JSONValue_Parse(benchmark::State& state, Keys keys) {
  const Pair& p = pair(keys, keys);
  for (auto _ : state) benchmark::DoNotOptimize(JSONValue::parse(p.text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
}
BENCHMARK_CAPTURE(BM_JSONValue_Parse, ascii_keys, Keys::ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JSONValue_Parse, non_ascii_keys, Keys::nfc)->Unit(benchmark::kMillisecond);

}  // namespace
