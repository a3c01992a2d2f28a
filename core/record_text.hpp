// Text conveniences shared by the record types: each record's toJSON() and parse()
// are its encode() and decode() around a socket-style writer and a parsed document.
// Internal to core/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/hasher.hpp"
#include "json/decoder.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace pellarin::detail {

template <class Record>
Record parseRecord(std::string_view text) {
  json::Document document = json::Document::parse(text);
  json::ValueDecoder decoder(document.root());
  return Record::decode(decoder);
}

template <class Record>
std::string recordJSON(const Record& record) {
  return json::write(json::Style::escapedSlashes, [&](json::Writer& w) { record.encode(w); });
}

template <class Record>
std::uint64_t recordHash(const Record& record) {
  Hasher hasher;
  record.hash(hasher);
  return hasher.finalize();
}

}  // namespace pellarin::detail
