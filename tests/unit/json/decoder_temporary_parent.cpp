// Compiled by CTest with -fsyntax-only, never linked. A child decoder taken from a
// temporary ValueDecoder would point at a path node that is gone when it reports
// an error, so each chained form below must be refused by the compiler; with
// neither macro defined, the same reads with a named parent must compile.
#include <cstddef>
#include <string_view>

#include "json/decoder.hpp"

std::string_view nestedString(const json::ValueDecoder& root) {
#if defined(CHAIN_OBJECT)
  return root.object().required("a").object().required("b").stringView();
#else
  json::ValueDecoder a = root.object().required("a");
  return a.object().required("b").stringView();
#endif
}

std::size_t nestedCount(const json::ValueDecoder& root) {
#if defined(CHAIN_ARRAY)
  return root.object().required("list").array().size();
#else
  json::ValueDecoder list = root.object().required("list");
  return list.array().size();
#endif
}
