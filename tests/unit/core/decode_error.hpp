// Test helper: runs a reading that must fail and hands back its DecodeError.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/decoder.hpp"

namespace pellarin::testing {

template <class Fn>
std::optional<json::DecodeError> decodeErrorOf(Fn&& read) {
  try {
    read();
  } catch (const json::DecodeError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "reading succeeded";
  return std::nullopt;
}

// Checks that `read(text)` fails with a reading error of this kind at this path.
template <class Read>
void expectReadFailure(const std::string& text, json::DecodeErrorKind kind, const json::CodingPath& path, Read&& read) {
  auto error = decodeErrorOf([&] { read(text); });
  ASSERT_TRUE(error) << text;
  EXPECT_EQ(error->kind(), kind) << text << ": " << error->what();
  EXPECT_EQ(error->codingPath(), path) << text << ": " << error->what();
}

inline json::CodingPath path(std::initializer_list<json::PathItem> items) { return json::CodingPath(items); }

}  // namespace pellarin::testing
