// Test helper: runs a reading that must fail and hands back its DecodeError.
#pragma once

#include <gtest/gtest.h>

#include <optional>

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

inline json::CodingPath path(std::initializer_list<json::PathItem> items) { return json::CodingPath(items); }

}  // namespace pellarin::testing
