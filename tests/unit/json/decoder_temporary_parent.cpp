// Compiled by CTest with -fsyntax-only, never linked. A child decoder taken from a
// temporary ValueDecoder, or through a temporary optional one, would point at a path
// node that is gone when it reports an error, so each chained form below must be
// refused by the compiler; with no macro defined, the same reads with a named
// parent must compile.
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

// optional() hands its decoder out inside a temporary: reaching object() or array()
// through its -> would leave the child pointing into the destroyed temporary.
std::size_t optionalMembers(const json::ValueDecoder& root) {
#if defined(CHAIN_OPTIONALOBJECT)
  return root.object().optional("a")->object().view().size();
#else
  auto a = root.object().optional("a");
  if (a) return a->object().view().size();
  return 0;
#endif
}

std::size_t optionalCount(const json::ValueDecoder& root) {
#if defined(CHAIN_OPTIONALARRAY)
  return root.object().optional("list")->array().size();
#else
  auto list = root.object().optional("list");
  if (list) return list->array().size();
  return 0;
#endif
}
