// The reader when memory runs out: that says nothing about the text, so it must not
// come out as a ParseError (which callers answer as invalid JSON, or pass over as a
// malformed message) but as std::bad_alloc.
#include <cstddef>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "tests/support/failing_allocations.hpp"

namespace {

using pellarin::testsupport::LargeAllocationsFail;

TEST(ReaderMemoryTest, RunningOutOfMemoryIsNotAParseError) {
  // The parser's tape takes several bytes per byte of text: for a document of 1 MB it
  // is the one allocation of 6 MiB or more (the text's padded copy stays near 1 MiB).
  // The parser reports its failed allocations as one of its errors, not by throwing.
  std::string text = "[\"" + std::string(1u << 20, 'x') + "\"]";
  {
    LargeAllocationsFail failing(6u << 20);
    EXPECT_THROW(json::Document::parse(text), std::bad_alloc);
    EXPECT_GE(failing.failures(), 1);
  }
  // With memory back, the same text reads.
  json::Document document = json::Document::parse(text);
  EXPECT_EQ(document.root().arrayValue().size(), 1u);
}

}  // namespace
