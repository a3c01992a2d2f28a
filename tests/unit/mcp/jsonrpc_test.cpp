/*
 * Tests the JSON-RPC layer in two parts. classify sorts a parsed value into request, notification,
 * response, invalid or ignored, and recovers the id text and method. answer and Error build
 * byte-exact response envelopes with sorted keys. The tables fix both the classification edge
 * cases and the exact output text, including repair of bytes that are not valid UTF-8 and a result
 * that cannot be written.
 */
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"

namespace {

using namespace mcp::jsonrpc;
using Kind = Message::Kind;

// The parsed document is assigned into the caller's holder, so it stays alive for as long as the
// caller inspects the returned Message.
Message classifyText(std::string_view text, json::Document& holder) {
  holder = json::Document::parse(text);
  return classify(holder.root());
}

TEST(Classify, TellsMessagesApart) {
  // Id text is kept as written: integers of any size, even beyond 64 bits, and strings with their
  // quotes but with escapes resolved. A null, fractional, exponent, boolean or object id makes a
  // request invalid with no id. A missing or non-string jsonrpc still yields the id. A bad
  // notification is ignored, and a response without jsonrpc still counts as a response.
  struct Case {
    const char* text;
    Kind kind;
    std::optional<std::string> id;
    const char* method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::request, "1", "ping"},
      {R"({"jsonrpc":"2.0","id":"a\/b","method":"m","params":{}})", Kind::request, R"("a/b")", "m"},
      {R"({"jsonrpc":"2.0","id":-5,"method":"m","params":[1]})", Kind::request, "-5", "m"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m"})", Kind::request, "18446744073709551615", "m"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", Kind::request,
       "123456789012345678901234567890", "m"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})", Kind::request, "1", "m"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::notification, std::nullopt,
       "notifications/initialized"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", Kind::response, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}})", Kind::response, std::nullopt, ""},
      {R"({"id":3,"result":{}})", Kind::response, std::nullopt, ""},
      {R"([])", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"m"})", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", Kind::invalid, std::nullopt, ""},
      {R"({"id":4,"method":"m"})", Kind::invalid, "4", ""},
      {R"({"jsonrpc":2.0,"id":4,"method":"m"})", Kind::invalid, "4", ""},
      {R"({"jsonrpc":"2.0","id":5,"method":1})", Kind::invalid, "5", ""},
      {R"({"jsonrpc":"2.0","id":6})", Kind::invalid, "6", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"m","params":"x"})", Kind::invalid, "7", ""},
      {R"({"jsonrpc":"2.0","method":1})", Kind::invalid, std::nullopt, ""},
      {R"({"jsonrpc":"2.0","method":"m","params":3})", Kind::ignored, std::nullopt, ""},
      {R"({"method":"m"})", Kind::ignored, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The holder starts from a parse of "0" only so that a Document exists; classifyText replaces
    // it.
    json::Document holder = json::Document::parse("0");
    Message m = classifyText(c.text, holder);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    // Only the id's text is compared, and only when an id was found.
    EXPECT_EQ(m.id ? std::optional<std::string>(m.id->text) : std::nullopt, c.id) << c.text;
    EXPECT_EQ(m.method, c.method) << c.text;
    // A problem text is set exactly for the invalid and ignored kinds, and is empty for the other
    // three.
    EXPECT_EQ(m.problem.empty(), c.kind != Kind::invalid && c.kind != Kind::ignored) << c.text;
  }
}

TEST(Classify, FindsLargeIdsInsideABatch) {
  // The second id is above the 64-bit maximum of about 1.8e19, so it can only come back intact as
  // text.
  std::string_view line = R"([{"jsonrpc":"2.0","id":1,"method":"a"},{"jsonrpc":"2.0","id":99999999999999999999,"method":"b"}])";
  auto document = json::Document::parse(line);
  std::vector<std::string> ids;
  for (json::Element item : document.root().arrayValue()) {
    Message m = classify(item);
    ASSERT_TRUE(m.id);
    ids.push_back(m.id->text);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "99999999999999999999"}));
}

TEST(ErrorResponse, CarriesCodeMessageAndDetail) {
  // With a detail, the message is the standard text, then ": ", then the detail, and the detail is
  // repeated under data.detail. Id text is written raw, so "5" becomes the number 5.
  EXPECT_EQ(answer(Id{"5"}, Error(methodNotFound, "Unknown method: x/y")),
            R"({"error":{"code":-32601,"data":{"detail":"Unknown method: x/y"},)"
            R"("message":"Method not found: Unknown method: x/y"},"id":5,"jsonrpc":"2.0"})");
  // Without a detail there is no data member, and a missing id is written as null.
  EXPECT_EQ(answer(std::nullopt, Error(parseError)),
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer(Id{R"("s")"}, Error(invalidRequest, "Server is already initialized")),
            R"({"error":{"code":-32600,"data":{"detail":"Server is already initialized"},)"
            R"("message":"Invalid Request: Server is already initialized"},"id":"s","jsonrpc":"2.0"})");
  EXPECT_EQ(Error(invalidParams, "x").message(), "Invalid params: x");
  EXPECT_EQ(Error(internalError, "boom").message(), "Internal error: boom");
  // The result writer's output is inserted verbatim after "result":.
  EXPECT_EQ(answer(Id{"7"}, [](json::Writer& w) { w.raw("RESULT"); }), R"({"id":7,"jsonrpc":"2.0","result":RESULT})");
}

TEST(ErrorResponse, DetailsThatAreNotUTF8AreRepaired) {
  // The lone \xFF and each byte of the truncated sequence \xE2\x82 each become one U+FFFD, which
  // gives three replacements.
  Error e(internalError, std::string("bad \xFF byte \xE2\x82"));
  EXPECT_EQ(*e.detail(), "bad \xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW(json::Document::parse(answer(Id{"1"}, e)));
}

// Every answer's exact envelope: member order, a missing id, and the sortedKeys style's
// escaping ("/" plain, control bytes as \u00XX) in details, messages and results.
TEST(Answer, WritesTheWholeEnvelope) {
  // result is used only for rows without an error; those rows always carry an id, so the loop may
  // dereference it.
  struct Case {
    std::optional<Id> id;
    std::optional<Error> error;
    ResultWriter result;
    std::string expected;
  };
  // Non-ASCII bytes such as \xC3\xA9 pass through unescaped. A code with no detail gets its
  // standard message, and an empty detail is still written as an empty data.detail.
  const Case cases[] = {
      {Id{"0"}, std::nullopt, [](json::Writer& w) { w.null(); }, R"({"id":0,"jsonrpc":"2.0","result":null})"},
      {Id{"-12"}, std::nullopt,
       [](json::Writer& w) {
         w.beginObject();
         w.endObject();
       },
       R"({"id":-12,"jsonrpc":"2.0","result":{}})"},
      {Id{R"("a/\"b")"}, std::nullopt,
       [](json::Writer& w) {
         w.beginObject();
         w.key("k/");
         w.beginArray();
         w.string("x/y\n\x01");
         w.integer(1);
         w.endArray();
         w.endObject();
       },
       R"({"id":"a/\"b","jsonrpc":"2.0","result":{"k/":["x/y\n\u0001",1]}})"},
      {Id{"99999999999999999999"}, Error(internalError, "a\"b\\c/d\n\x01\xC3\xA9"), nullptr,
       R"({"error":{"code":-32603,"data":{"detail":"a\"b\\c/d\n\u0001)"
       "\xC3\xA9"
       R"("},"message":"Internal error: a\"b\\c/d\n\u0001)"
       "\xC3\xA9"
       R"("},"id":99999999999999999999,"jsonrpc":"2.0"})"},
      {std::nullopt, Error(-32000), nullptr,
       R"({"error":{"code":-32000,"message":"Server error"},"id":null,"jsonrpc":"2.0"})"},
      {Id{R"("")"}, Error(invalidParams, ""), nullptr,
       R"({"error":{"code":-32602,"data":{"detail":""},"message":"Invalid params: "},"id":"","jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    std::string text = c.error ? answer(c.id, *c.error) : answer(*c.id, c.result);
    EXPECT_EQ(text, c.expected);
    EXPECT_NO_THROW(json::Document::parse(text)) << text;
  }
}

TEST(Answer, AResultThatCannotBeWrittenFormsNoAnswer) {
  // NaN has no JSON form, so the writer's WriteError escapes answer and no text is produced.
  EXPECT_THROW(answer(Id{"1"}, [](json::Writer& w) { w.number(std::nan("")); }), json::WriteError);
}

}  // namespace
