/*
 * Tests json::ValueDecoder over parsed Documents: reading nested members with their coding paths,
 * the kind and path each decoding failure reports, optional members where null counts as absent,
 * integer reads at the ends of their ranges, and the text a DecodeError gives. Failures are
 * gathered through failureOf, which parses a text, runs a read on its root and returns the
 * DecodeError that read throws. readMember builds such reads for one member of the root object.
 * Every child decoder is held in a named local before it is read, so the path it reports refers to
 * a parent that is still alive.
 */
#include "json/decoder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace {

using json::CodingPath;
using json::DecodeError;
using json::DecodeErrorKind;
using json::Document;
using json::ValueDecoder;

// Runs `read` on the document's root and returns the error it throws.
DecodeError failureOf(const std::string& text, const std::function<void(const ValueDecoder&)>& read) {
  // Every text given here is valid JSON, so the error caught below comes from the read, not from
  // the parse.
  auto doc = Document::parse(text);
  ValueDecoder root(doc.root());
  try {
    read(root);
  } catch (const DecodeError& e) {
    // Only DecodeError is caught; any other exception leaves through failureOf and fails the test
    // on its own.
    return e;
  }
  // Reaching here means the read succeeded. The test is marked failed, and a dataCorrupted error
  // with an empty path is returned for the caller's kind and path checks to compare.
  ADD_FAILURE() << "no error for " << text;
  return DecodeError(DecodeErrorKind::dataCorrupted, {}, "none");
}

// Reads member `key` of the root object with `read`. Each decoder is named: a
// member's coding path lives in the decoder it came from.
std::function<void(const ValueDecoder&)> readMember(std::string key,
                                                    std::function<void(const ValueDecoder&)> read) {
  // The key and the read are moved into the closure, so the returned function owns both and
  // outlives the arguments it was built from.
  return [key = std::move(key), read = std::move(read)](const ValueDecoder& r) {
    auto object = r.object();
    // The member is kept in a named local, as is the object above it, so `read` gets a decoder
    // whose path parent is still alive when it throws.
    auto member = object.required(key);
    read(member);
  };
}

TEST(Decoder, ReadsNestedMembersWithTheirPaths) {
  // Both items pass through the same lambda. Paths show an index as [i] and a key after a dot, so
  // key b of element 1 of a reads a[1].b.
  auto doc = Document::parse(R"({"a":[{"b":"x"},{"b":"y"}]})");
  ValueDecoder root(doc.root());
  auto obj = root.object();
  auto a = obj.required("a");
  std::vector<std::string> seen;
  std::vector<std::string> paths;
  auto items = a.array();
  items.forEach([&](const ValueDecoder& item) {
    auto itemObj = item.object();
    auto b = itemObj.required("b");
    seen.push_back(b.string());
    // Each path is taken while `b` and its parents `itemObj` and `item` are still alive.
    paths.push_back(json::pathText(b.codingPath()));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"a[0].b", "a[1].b"}));
}

// Each row gives a text, a read, and the kind and path its error must carry. The path is that of
// the decoder where the read failed, shown as (root) for the root itself.
TEST(Decoder, EachFailureHasItsKindAndPath) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const ValueDecoder&)> read;
    DecodeErrorKind kind;
    std::string path;
  } cases[] = {
      {"not an object", "[1]", [](const ValueDecoder& r) { r.object(); }, DecodeErrorKind::typeMismatch, "(root)"},
      {"missing key", R"({"a":{}})",
       readMember("a",
                  [](const ValueDecoder& a) {
                    // The expected path is a, not a.b: a missing key is reported at the object
                    // that lacks it.
                    auto inner = a.object();
                    inner.required("b");
                  }),
       DecodeErrorKind::keyNotFound, "a"},
      {"null where a string is required", R"({"a":null})",
       readMember("a", [](const ValueDecoder& v) { v.string(); }), DecodeErrorKind::valueNotFound, "a"},
      {"number where a string is required", R"({"a":[0,1]})",
       readMember("a",
                  [](const ValueDecoder& a) {
                    // Element 0 is read first and already fails, so the path names index 0.
                    auto items = a.array();
                    items.forEach([](const ValueDecoder& e) { e.string(); });
                  }),
       DecodeErrorKind::typeMismatch, "a[0]"},
      {"fraction in an id", R"({"id":1.5})", readMember("id", [](const ValueDecoder& v) { v.uint64(); }),
       DecodeErrorKind::dataCorrupted, "id"},
      {"negative id", R"({"id":-1})", readMember("id", [](const ValueDecoder& v) { v.uint64(); }),
       DecodeErrorKind::dataCorrupted, "id"},
      {"id beyond 64 bits", R"({"id":18446744073709551616})",
       readMember("id", [](const ValueDecoder& v) { v.uint64(); }), DecodeErrorKind::dataCorrupted, "id"},
      {"code beyond the signed range", R"({"code":9223372036854775808})",
       readMember("code", [](const ValueDecoder& v) { v.int64(); }), DecodeErrorKind::dataCorrupted, "code"},
      {"string id", R"({"id":"1"})", readMember("id", [](const ValueDecoder& v) { v.uint64(); }),
       DecodeErrorKind::typeMismatch, "id"},
      {"number where a bool is required", R"({"isError":0})",
       readMember("isError", [](const ValueDecoder& v) { v.boolean(); }), DecodeErrorKind::typeMismatch,
       "isError"},
  };
  // By the rows above, a whole number out of range is dataCorrupted: 1.5, -1 and
  // 18446744073709551616 (2^64) for uint64, and 9223372036854775808 (2^63) for int64. A value of
  // the wrong JSON type, such as a string id or a number where a bool is required, is
  // typeMismatch.
  for (const auto& c : cases) {
    auto e = failureOf(c.text, c.read);
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(json::pathText(e.codingPath()), c.path) << c.name;
    // what() must contain the kind's name; the last test shows its full form is the kind, then
    // "at", then the path.
    EXPECT_NE(std::string(e.what()).find(json::decodeErrorKindName(c.kind)), std::string::npos) << c.name;
  }
}

TEST(Decoder, OptionalMembersTreatNullAsAbsent) {
  auto doc = Document::parse(R"({"r":null,"e":{"code":1}})");
  ValueDecoder root(doc.root());
  auto obj = root.object();
  // Both null and a missing key give an empty optional; only a present non-null member gives a
  // decoder.
  EXPECT_FALSE(obj.optional("r").has_value());
  EXPECT_FALSE(obj.optional("missing").has_value());
  ASSERT_TRUE(obj.optional("e").has_value());
  // The optional is fetched again into a named local so that `e` outlives `eObj` and `code`, which
  // take their paths from it.
  auto e = obj.optional("e");
  auto eObj = e->object();
  auto code = eObj.required("code");
  EXPECT_EQ(code.int64(), 1);
}

TEST(Decoder, IntegersReadExactlyAtTheEndsOfTheirRanges) {
  auto doc = Document::parse(R"([0, 18446744073709551615, -9223372036854775808, 9223372036854775807])");
  ValueDecoder root(doc.root());
  std::vector<ValueDecoder> items;
  std::vector<std::uint64_t> u;
  std::vector<std::int64_t> s;
  auto array = root.array();
  array.forEach([&](const ValueDecoder& e) {
    // Each read is made only after the element reports that its value fits, so no read throws. By
    // the expected rows, 0 and INT64_MAX fit both types, UINT64_MAX fits only unsigned, and
    // INT64_MIN fits only signed.
    if (auto v = e.element().uint64Value()) u.push_back(e.uint64());
    if (auto v = e.element().int64Value()) s.push_back(e.int64());
  });
  EXPECT_EQ(u, (std::vector<std::uint64_t>{0, UINT64_MAX, INT64_MAX}));
  EXPECT_EQ(s, (std::vector<std::int64_t>{0, INT64_MIN, INT64_MAX}));
}

TEST(Decoder, ErrorTextNamesKindAndPathButNotTheDataRead) {
  DecodeError e(DecodeErrorKind::dataCorrupted, CodingPath{std::string("content"), std::size_t{1}, std::string("type")},
                "Unknown content type image");
  // The path is made of a key, an index and a key, written as content[1].type. The description is
  // left out of what() and comes only from description().
  EXPECT_STREQ(e.what(), "dataCorrupted at content[1].type");
  EXPECT_EQ(e.description(), "Unknown content type image");
}

}  // namespace
