/*
 * Tests the wire messages passed between client and server: method names, requests carrying a
 * 64-bit id, replies with an optional result and an optional error, and the error record with its
 * code. Reading must keep ids and codes as exact integers and reject numbers that are negative,
 * fractional, written with an exponent or out of range. Each failure reports a decode-error kind
 * and a coding path. Writing orders members as id, method, params or id, result, error unless the
 * sortedKeys style sorts them. Writing fails with WriteError on non-finite numbers.
 */
#include "core/wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "tests/unit/core/decode_error.hpp"

namespace pellarin {
namespace {

using json::DecodeErrorKind;
using testing::decodeErrorOf;
using testing::expectReadFailure;
using testing::path;
using Object = JSONValue::Object;

// The largest 64-bit id. It must be written and read back as an exact integer; going through a
// double would round it.
constexpr std::uint64_t maxID = std::numeric_limits<std::uint64_t>::max();

// --- methods ---------------------------------------------------------------

TEST(MCPWireMethod, RawValues) {
  EXPECT_EQ(rawValue(MCPWireMethod::listTools), "list_tools");
  EXPECT_EQ(rawValue(MCPWireMethod::callTool), "call_tool");
  EXPECT_EQ(rawValue(MCPWireMethod::register_), "register");
  for (MCPWireMethod m : {MCPWireMethod::listTools, MCPWireMethod::callTool, MCPWireMethod::register_}) {
    // Each method must come back from its raw value. Hashing a method must also give the same
    // result as hashing its raw string.
    EXPECT_EQ(wireMethodFromRawValue(rawValue(m)), m);
    Hasher a, b;
    hash(a, m);
    b.string(rawValue(m));
    EXPECT_EQ(a.finalize(), b.finalize());
  }
  // Matching is exact: a different case, a hyphen, surrounding whitespace, a prefix or a trailing
  // newline all fail.
  for (std::string_view raw : {"LIST_TOOLS", "List_tools", "list-tools", " list_tools", "call_tool ", "Register", "",
                               "registe", "register\n"}) {
    EXPECT_EQ(wireMethodFromRawValue(raw), std::nullopt) << raw;
  }
  // The view's length of 9 includes the NUL, so a name that only starts with "register" is not
  // accepted.
  EXPECT_EQ(wireMethodFromRawValue(std::string_view("register\0", 9)), std::nullopt);
}

TEST(MCPWireError, NamedCodes) {
  // These are the standard JSON-RPC codes for a parse error, method not found, invalid params and
  // internal error. -32001 falls in the range JSON-RPC leaves for server-defined errors.
  EXPECT_EQ(MCPWireError::parseErrorCode, -32700);
  EXPECT_EQ(MCPWireError::methodNotFoundCode, -32601);
  EXPECT_EQ(MCPWireError::invalidParamsCode, -32602);
  EXPECT_EQ(MCPWireError::internalErrorCode, -32603);
  EXPECT_EQ(MCPWireError::serverErrorCode, -32001);
}

// --- requests ----------------------------------------------------------------

TEST(MCPWireRequest, WritesExactly) {
  // The id is printed in full as 18446744073709551615, and the slash inside params is escaped.
  MCPWireRequest request{maxID, "call_tool", JSONValue(Object{{"name", "a/b"}, {"arguments", Object{}}})};
  EXPECT_EQ(request.toJSON(),
            R"({"id":18446744073709551615,"method":"call_tool","params":{"name":"a\/b","arguments":{}}})");
  EXPECT_EQ((MCPWireRequest{0, "list_tools", JSONValue()}).toJSON(), R"({"id":0,"method":"list_tools","params":null})");
}

TEST(MCPWireRequest, RoundTripsIdsExactly) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. 9223372036854775808 is 2^63, one
  // above the largest signed 64-bit value. Both must still round-trip unchanged.
  for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{9007199254740993ULL},
                           std::uint64_t{9223372036854775808ULL}, maxID}) {
    MCPWireRequest sent{id, "register", JSONValue(Object{{"name", "client - dir"}})};
    MCPWireRequest back = MCPWireRequest::parse(sent.toJSON());
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.method, "register");
    EXPECT_EQ(back.params, sent.params);
  }
}

TEST(MCPWireRequest, ReadsAnyMethodAndNullParams) {
  // method is read as free text with no check against the known methods. The "jsonrpc" member is
  // ignored.
  MCPWireRequest r = MCPWireRequest::parse(R"({"params":null,"method":"Frobnicate","id":3,"jsonrpc":"2.0"})");
  EXPECT_EQ(r.id, 3u);
  EXPECT_EQ(r.method, "Frobnicate");
  EXPECT_EQ(r.params.kind(), JSONValue::Kind::null);
}

struct ReadFailure {
  const char* text;
  DecodeErrorKind kind;
  json::CodingPath path;
};

TEST(MCPWireRequest, ReadFailures) {
  // id, method and params are all required, and member names are case-sensitive. An id of -1 or
  // 1.0 is dataCorrupted, not a type mismatch. A top-level array is rejected even when its values
  // line up with the members.
  const ReadFailure cases[] = {
      {R"({"id":1,"method":"m"})", DecodeErrorKind::keyNotFound, {}},
      {R"({"method":"m","params":{}})", DecodeErrorKind::keyNotFound, {}},
      {R"({"id":1,"params":{}})", DecodeErrorKind::keyNotFound, {}},
      {R"({"ID":1,"method":"m","params":{}})", DecodeErrorKind::keyNotFound, {}},
      {R"({"id":1,"method":5,"params":{}})", DecodeErrorKind::typeMismatch, path({"method"})},
      {R"({"id":1,"method":null,"params":{}})", DecodeErrorKind::valueNotFound, path({"method"})},
      {R"({"id":-1,"method":"m","params":{}})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"({"id":1.0,"method":"m","params":{}})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"([1,"m",{}])", DecodeErrorKind::typeMismatch, {}},
  };
  for (const ReadFailure& c : cases) {
    expectReadFailure(c.text, c.kind, c.path, [](const std::string& t) { MCPWireRequest::parse(t); });
  }
}

TEST(MCPWireRequest, NonFiniteParamsFailTheWrite) {
  MCPWireRequest request{1, "call_tool",
                         JSONValue(Object{{"arguments", Object{{"x", std::numeric_limits<double>::infinity()}}}})};
  std::string text = "untouched";
  // The infinity sits two levels inside params, and the write still fails as a whole, leaving the
  // text unchanged.
  EXPECT_THROW(text = request.toJSON(), json::WriteError);
  EXPECT_EQ(text, "untouched");
}

// --- replies -----------------------------------------------------------------

TEST(MCPWireResponse, AbsentAndNullMembers) {
  MCPWireResponse neither{7, std::nullopt, std::nullopt};
  // When result or error is absent, the member is left out rather than written as null.
  EXPECT_EQ(neither.toJSON(), R"({"id":7})");
  MCPWireResponse back = MCPWireResponse::parse(neither.toJSON());
  EXPECT_EQ(back.id, 7u);
  EXPECT_FALSE(back.result);
  EXPECT_FALSE(back.error);

  // A result holding null is written, but reads back as absent.
  MCPWireResponse nullResult{7, JSONValue(), std::nullopt};
  EXPECT_EQ(nullResult.toJSON(), R"({"id":7,"result":null})");
  EXPECT_FALSE(MCPWireResponse::parse(nullResult.toJSON()).result);

  // A null error is read the same as no error and does not stop the result from being read.
  MCPWireResponse nullError = MCPWireResponse::parse(R"({"id":2,"error":null,"result":{"tools":[]}})");
  EXPECT_FALSE(nullError.error);
  ASSERT_TRUE(nullError.result);
  EXPECT_EQ(*nullError.result, JSONValue(Object{{"tools", JSONValue::Array{}}}));
}

TEST(MCPWireResponse, RoundTripsResultErrorAndBoth) {
  // The cases cover a result alone, an error alone, both together, and codes at the int64 minimum,
  // the int64 maximum and zero.
  const MCPWireResponse cases[] = {
      {maxID, JSONValue::parse(R"({"content":[{"type":"text","text":"x\/y"}],"isError":false})"), std::nullopt},
      {0, std::nullopt, MCPWireError{MCPWireError::methodNotFoundCode, "Method not found"}},
      {5, JSONValue("partial"), MCPWireError{-1, "both"}},
      {6, std::nullopt, MCPWireError{std::numeric_limits<std::int64_t>::min(), ""}},
      {7, std::nullopt, MCPWireError{std::numeric_limits<std::int64_t>::max(), "max"}},
      {8, std::nullopt, MCPWireError{0, "zero"}},
  };
  for (const MCPWireResponse& sent : cases) {
    for (json::Style style : {json::Style::escapedSlashes, json::Style::sortedKeys}) {
      std::string text = json::write(style, [&](json::Writer& w) { sent.encode(w); });
      MCPWireResponse back = MCPWireResponse::parse(text);
      EXPECT_EQ(back.id, sent.id) << text;
      EXPECT_EQ(back.result, sent.result) << text;
      EXPECT_EQ(back.error, sent.error) << text;
    }
  }
  // The default style writes members in the order id, result, error.
  EXPECT_EQ((MCPWireResponse{1, JSONValue(true), MCPWireError{-32603, "m"}}).toJSON(),
            R"({"id":1,"result":true,"error":{"code":-32603,"message":"m"}})");
  // The sortedKeys style hands members over sorted by key.
  EXPECT_EQ(json::write(json::Style::sortedKeys,
                        [](json::Writer& w) { MCPWireResponse{1, JSONValue(true), MCPWireError{-2, "m"}}.encode(w); }),
            R"({"error":{"code":-2,"message":"m"},"id":1,"result":true})");
}

TEST(MCPWireResponse, PassesOverUnknownMembers) {
  MCPWireResponse r = MCPWireResponse::parse(
      R"({"jsonrpc":"2.0","id":4,"Result":1,"extra":[1,2],"error":{"code":-32001,"message":"busy","data":{"x":1}}})");
  EXPECT_EQ(r.id, 4u);
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.error, (MCPWireError{-32001, "busy"}));
}

TEST(MCPWireResponse, ReadFailures) {
  // 18446744073709551616 is 2^64, one past the largest id. An error member that is present but
  // malformed fails the whole reply even with a valid result. -3e1 is rejected for its exponent
  // even though its value is a whole number. 9223372036854775808 and -9223372036854775809 lie just
  // outside the signed 64-bit range.
  const ReadFailure cases[] = {
      // The id: missing, negative, fractional, written with an exponent, a string,
      // null, beyond 64 bits.
      {R"({"result":1})", DecodeErrorKind::keyNotFound, {}},
      {R"({"id":-1})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"({"id":1.5})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"({"id":1.0})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"({"id":1e0})", DecodeErrorKind::dataCorrupted, path({"id"})},
      {R"({"id":"1"})", DecodeErrorKind::typeMismatch, path({"id"})},
      {R"({"id":null})", DecodeErrorKind::valueNotFound, path({"id"})},
      {R"({"id":true})", DecodeErrorKind::typeMismatch, path({"id"})},
      {R"({"id":18446744073709551616})", DecodeErrorKind::dataCorrupted, path({"id"})},
      // An error that does not read fails the whole reply, also with a valid result.
      {R"({"id":1,"result":{},"error":{"code":1}})", DecodeErrorKind::keyNotFound, path({"error"})},
      {R"({"id":1,"result":{},"error":{"message":"m"}})", DecodeErrorKind::keyNotFound, path({"error"})},
      {R"({"id":1,"result":{},"error":{"code":1.5,"message":"m"}})", DecodeErrorKind::dataCorrupted,
       path({"error", "code"})},
      {R"({"id":1,"result":{},"error":{"code":-3e1,"message":"m"}})", DecodeErrorKind::dataCorrupted,
       path({"error", "code"})},
      {R"({"id":1,"result":{},"error":{"code":"1","message":"m"}})", DecodeErrorKind::typeMismatch,
       path({"error", "code"})},
      {R"({"id":1,"result":{},"error":{"code":9223372036854775808,"message":"m"}})",
       DecodeErrorKind::dataCorrupted, path({"error", "code"})},
      {R"({"id":1,"result":{},"error":{"code":-9223372036854775809,"message":"m"}})",
       DecodeErrorKind::dataCorrupted, path({"error", "code"})},
      {R"({"id":1,"result":{},"error":{"code":1,"message":7}})", DecodeErrorKind::typeMismatch,
       path({"error", "message"})},
      {R"({"id":1,"error":"broken"})", DecodeErrorKind::typeMismatch, path({"error"})},
      {R"("id")", DecodeErrorKind::typeMismatch, {}},
  };
  for (const ReadFailure& c : cases) {
    expectReadFailure(c.text, c.kind, c.path, [](const std::string& t) { MCPWireResponse::parse(t); });
  }
  // These throw ParseError, not a decode error: 1e400 cannot be read as a double, and a second
  // JSON value after the first is not accepted.
  EXPECT_THROW(MCPWireResponse::parse(R"({"id":1,"result":1e400})"), json::ParseError);
  EXPECT_THROW(MCPWireResponse::parse(R"({"id":1})"
                                      "\n{}"),
               json::ParseError);
}

TEST(MCPWireResponse, HugeIntegerInAResultIsANumber) {
  // Outside the id, large integers are kept as doubles. 2^64 becomes 1.8446744073709552e19, and
  // 2^53 + 1 rounds down to 2^53 = 9007199254740992.
  MCPWireResponse r = MCPWireResponse::parse(R"({"id":1,"result":[18446744073709551616,9007199254740993]})");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, JSONValue(JSONValue::Array{1.8446744073709552e19, 9007199254740992.0}));
}

TEST(MCPWireResponse, NonFiniteResultFailsTheWrite) {
  MCPWireResponse reply{1, JSONValue(JSONValue::Array{std::numeric_limits<double>::quiet_NaN()}), std::nullopt};
  EXPECT_THROW(reply.toJSON(), json::WriteError);
}

TEST(MCPWireError, EqualityUsesCanonicalEquivalence) {
  MCPWireError precomposed{-32603, "caf\xC3\xA9"};
  MCPWireError decomposed{-32603, "cafe\xCC\x81"};
  // The message is compared by canonical equivalence, so the two spellings are equal. A different
  // code, or a message that is not equivalent, still makes them unequal.
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_NE(precomposed, (MCPWireError{-32602, "caf\xC3\xA9"}));
  EXPECT_NE(precomposed, (MCPWireError{-32603, "cafe"}));
  // Member order does not matter when reading an error on its own.
  EXPECT_EQ(MCPWireError::parse(R"({"message":"m","code":-32700})"), (MCPWireError{MCPWireError::parseErrorCode, "m"}));
  EXPECT_EQ((MCPWireError{-1, "x"}).toJSON(), R"({"code":-1,"message":"x"})");
}

}  // namespace
}  // namespace pellarin
