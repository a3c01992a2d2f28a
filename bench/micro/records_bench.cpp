// Reading and writing a tool result of about 1 MiB and a large tools/list result,
// step by step as the bridge does it, and the whole path from the host's reply
// text to the MCP answer's text (all but the I/O). Rates are bytes of the reply.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/micro/fixtures.hpp"
#include "bridge/conversions.hpp"
#include "bridge/tools_payload.hpp"
#include "core/json_value.hpp"
#include "core/tool.hpp"
#include "core/wire.hpp"
#include "json/writer.hpp"
#include "mcp/tools.hpp"

namespace {

using pellarin::JSONValue;
using pellarin::MCPToolResult;
using pellarin::MCPWireResponse;
namespace PellarinMCP = pellarin::PellarinMCP;

// Text sized so that the whole reply stays within one frame.
constexpr std::size_t resultTextBytes = 1'000'000;
constexpr std::size_t listedTools = 600;

// Members are built in declaration order, so result exists before reply and the two parses use it.
// The parsed value and record are prepared here so that the benchmarks time only their own step.
struct ToolResultInput {
  std::string result = bench::toolResultJSON(resultTextBytes);
  std::string reply = bench::replyJSON(7, result);
  JSONValue value = JSONValue::parse(result);
  MCPToolResult record = MCPToolResult::parse(result);
};
// A function-local static, built once on first use, so that building the fixture falls outside
// every timed loop.
const ToolResultInput& toolResult() {
  static const ToolResultInput input;
  return input;
}

struct ToolsListInput {
  std::string result = bench::toolsListJSON(listedTools);
  std::string reply = bench::replyJSON(7, result);
  // Unlike the tool result, no record is kept here. Decoding the payload is itself one of the
  // measured steps.
  JSONValue value = JSONValue::parse(result);
};
const ToolsListInput& toolsList() {
  static const ToolsListInput input;
  return input;
}

// Reports throughput as perIteration bytes per iteration. The callers pass either the reply size
// or the result size.
void bytes(benchmark::State& state, std::size_t perIteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * perIteration));
}

mcp::CallToolResult callToolResult(const MCPToolResult& record) {
  mcp::CallToolResult result;
  result.content.reserve(record.content.size());
  // Copies each item's text into a TextContent and leaves its other two fields empty.
  for (const auto& item : record.content) result.content.push_back(mcp::TextContent{item.text, {}, {}});
  result.isError = record.isError;
  return result;
}

mcp::ListToolsResult listToolsResult(const PellarinMCP::ToolsPayload& payload) {
  mcp::ListToolsResult result;
  result.tools.reserve(payload.tools.size());
  for (const auto& d : payload.tools) {
    mcp::Tool tool;
    tool.name = d.name;
    tool.description = d.description;
    // Each descriptor's schema is converted into an MCP value. This conversion is what
    // BM_ToolsList_ConvertSchemas measures.
    tool.inputSchema = PellarinMCP::mcpValue(d.inputSchema);
    result.tools.push_back(std::move(tool));
  }
  return result;
}

// The answer's text as the server forms it: the JSON-RPC frame around the result.
template <class Result>
std::string mcpAnswer(const Result& result) {
  // The id 7 matches the id used for the fixture replies. The result is written with sorted keys
  // straight after this prefix.
  std::string out = R"({"id":7,"jsonrpc":"2.0","result":)";
  json::Writer writer(out, json::Style::sortedKeys);
  result.write(writer);
  // Closes the frame object and adds a trailing newline to end the answer.
  out += "}\n";
  return out;
}

// ---- a tool result of about 1 MiB

void BM_ToolResult_ReadReply(benchmark::State& state) {
  const auto& in = toolResult();
  // The throughput uses the size of the whole reply, because the id wrapper is parsed too.
  for (auto _ : state) benchmark::DoNotOptimize(MCPWireResponse::parse(in.reply));
  bytes(state, in.reply.size());
}
BENCHMARK(BM_ToolResult_ReadReply);

void BM_ToolResult_WriteJSONValue(benchmark::State& state) {
  const auto& in = toolResult();
  for (auto _ : state) benchmark::DoNotOptimize(in.value.toJSON(json::Style::escapedSlashes));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolResult_WriteJSONValue);

void BM_ToolResult_ReadRecord(benchmark::State& state) {
  const auto& in = toolResult();
  for (auto _ : state) benchmark::DoNotOptimize(MCPToolResult::parse(in.result));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolResult_ReadRecord);

// Write-then-read: the JSONValue of the reply becomes the record.
void BM_ToolResult_DecodeToolResult(benchmark::State& state) {
  const auto& in = toolResult();
  // Starts from the already parsed JSONValue, so text parsing is left out of the timing.
  for (auto _ : state) benchmark::DoNotOptimize(PellarinMCP::decodeToolResult(in.value));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolResult_DecodeToolResult);

void BM_ToolResult_WriteRecord(benchmark::State& state) {
  const auto& in = toolResult();
  for (auto _ : state) benchmark::DoNotOptimize(in.record.toJSON());
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolResult_WriteRecord);

void BM_ToolResult_WriteMCPAnswer(benchmark::State& state) {
  const auto& in = toolResult();
  // The conversion runs once outside the loop, so only writing the answer is timed.
  const mcp::CallToolResult result = callToolResult(in.record);
  for (auto _ : state) benchmark::DoNotOptimize(mcpAnswer(result));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolResult_WriteMCPAnswer);

// Reply text to answer text, every step the bridge takes in between.
void BM_ToolResult_BridgePath(benchmark::State& state) {
  const auto& in = toolResult();
  for (auto _ : state) {
    MCPWireResponse response = MCPWireResponse::parse(in.reply);
    // The fixture reply always carries a result, so response.result is set on every iteration
    // here.
    MCPToolResult record = PellarinMCP::decodeToolResult(*response.result);
    // Builds a new CallToolResult on each iteration, so copying the 1 MB text is included in the
    // timing.
    benchmark::DoNotOptimize(mcpAnswer(callToolResult(record)));
  }
  bytes(state, in.reply.size());
}
BENCHMARK(BM_ToolResult_BridgePath);

// ---- a large tools/list result

void BM_ToolsList_ReadReply(benchmark::State& state) {
  const auto& in = toolsList();
  for (auto _ : state) benchmark::DoNotOptimize(MCPWireResponse::parse(in.reply));
  bytes(state, in.reply.size());
}
BENCHMARK(BM_ToolsList_ReadReply);

void BM_ToolsList_WriteJSONValue(benchmark::State& state) {
  const auto& in = toolsList();
  for (auto _ : state) benchmark::DoNotOptimize(in.value.toJSON(json::Style::escapedSlashes));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolsList_WriteJSONValue);

void BM_ToolsList_DecodeToolsPayload(benchmark::State& state) {
  const auto& in = toolsList();
  for (auto _ : state) benchmark::DoNotOptimize(PellarinMCP::decodeToolsPayload(in.value));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolsList_DecodeToolsPayload);

void BM_ToolsList_ConvertSchemas(benchmark::State& state) {
  const auto& in = toolsList();
  // Decoding happens once before the loop, so only the schema conversion in listToolsResult is
  // timed.
  const auto payload = PellarinMCP::decodeToolsPayload(in.value);
  for (auto _ : state) benchmark::DoNotOptimize(listToolsResult(payload));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolsList_ConvertSchemas);

void BM_ToolsList_WriteMCPAnswer(benchmark::State& state) {
  const auto& in = toolsList();
  // Both decoding and conversion happen before the loop, leaving only the sorted-key write of
  // about 600 tools in the timing.
  const auto result = listToolsResult(PellarinMCP::decodeToolsPayload(in.value));
  for (auto _ : state) benchmark::DoNotOptimize(mcpAnswer(result));
  bytes(state, in.result.size());
}
BENCHMARK(BM_ToolsList_WriteMCPAnswer);

void BM_ToolsList_BridgePath(benchmark::State& state) {
  const auto& in = toolsList();
  for (auto _ : state) {
    MCPWireResponse response = MCPWireResponse::parse(in.reply);
    // Each iteration repeats the full chain from reply text to answer text, with the same steps as
    // BM_ToolResult_BridgePath.
    auto payload = PellarinMCP::decodeToolsPayload(*response.result);
    benchmark::DoNotOptimize(mcpAnswer(listToolsResult(payload)));
  }
  bytes(state, in.reply.size());
}
BENCHMARK(BM_ToolsList_BridgePath);

}  // namespace
