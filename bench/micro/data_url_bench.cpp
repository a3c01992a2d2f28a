// The data-URL rule on a large tools/call argument: the rule itself, the reading of
// the arguments into MCP values (where the rule runs at every string), and the
// request the bridge then builds for the host.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/fixtures.hpp"
#include "bridge/conversions.hpp"
#include "core/frame.hpp"
#include "core/json_value.hpp"
#include "core/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/value.hpp"

namespace {

using pellarin::JSONValue;
namespace PellarinMCP = pellarin::PellarinMCP;

// Base64 of 750,000 bytes: a 1,000,000-byte string, the size of a large argument.
constexpr std::size_t dataBytes = 750'000;

const std::string& base64URL() {
  static const std::string s = bench::base64DataURL(dataBytes);
  return s;
}
const std::string& percentURL() {
  static const std::string s = bench::percentDataURL(dataBytes / 2);
  return s;
}
// A plain string of the same size: the rule must pass it over cheaply.
const std::string& plainText() {
  static const std::string s = bench::toolOutputText(dataBytes);
  return s;
}

std::string argumentsJSON(const std::string& value) {
  std::string out = R"({"path":"notes/today.md","overwrite":true,"content":)";
  json::appendQuoted(out, value, json::Style::escapedSlashes);
  out += "}";
  return out;
}

void BM_ParseDataURL(benchmark::State& state, const std::string& (*text)()) {
  const std::string& s = text();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::parseDataURL(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK_CAPTURE(BM_ParseDataURL, base64, base64URL);
BENCHMARK_CAPTURE(BM_ParseDataURL, percent, percentURL);
BENCHMARK_CAPTURE(BM_ParseDataURL, not_a_data_url, plainText);

// The arguments object as the server reads it: the document is parsed once, and
// each iteration builds the MCP values (running the rule on every string).
void BM_ValueFromJSON(benchmark::State& state, const std::string& (*text)()) {
  const std::string args = argumentsJSON(text());
  json::Document doc = json::Document::parse(args);
  for (auto _ : state) benchmark::DoNotOptimize(mcp::Value::fromJSON(doc.root()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK_CAPTURE(BM_ValueFromJSON, base64_argument, base64URL);
BENCHMARK_CAPTURE(BM_ValueFromJSON, percent_argument, percentURL);
BENCHMARK_CAPTURE(BM_ValueFromJSON, plain_argument, plainText);

// From the client's arguments text to the frame the bridge sends: read the MCP
// values, convert each argument (Data becomes Base64 again), write and frame the
// request.
void BM_CallArguments_ToRequestFrame(benchmark::State& state, const std::string& (*text)()) {
  const std::string args = argumentsJSON(text());
  for (auto _ : state) {
    json::Document doc = json::Document::parse(args);
    mcp::Value value = mcp::Value::fromJSON(doc.root());
    std::vector<JSONValue::Member> converted;
    for (const auto& [key, v] : *value.asObject()) converted.emplace_back(key, PellarinMCP::jsonValue(v));
    JSONValue params(JSONValue::Object{{"name", JSONValue("write_file")},
                                       {"arguments", JSONValue(JSONValue::Object(std::move(converted)))}});
    pellarin::MCPWireRequest request{42, "call_tool", std::move(params)};
    benchmark::DoNotOptimize(pellarin::MCPFrameCodec::encode(request.toJSON()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * args.size()));
}
BENCHMARK_CAPTURE(BM_CallArguments_ToRequestFrame, base64_argument, base64URL);
BENCHMARK_CAPTURE(BM_CallArguments_ToRequestFrame, plain_argument, plainText);

}  // namespace
