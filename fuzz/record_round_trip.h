// The round trip every JSON record must survive: what reads is written, the
// written text reads back to the same record, and the JSON value form agrees
// with the text form.
#pragma once

#include <string>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"

namespace fuzz {

// Reads T from `parsed`; when that succeeds, checks the round trip. A failed
// read must say why.
template <class T>
void check_record_round_trip(const base::ParsedJson& parsed) {
  auto first = base::read_parsed<T>(parsed);
  if (!first) {
    require(!first.error().message.empty(), "a refused record says why");
    return;
  }
  const std::string text = base::write_json(*first);
  auto again = base::read_json<T>(text);
  require(again.has_value(), "a written record reads back");
  require(base::write_json(*again) == text, "a re-read record writes the same text");

  const base::Json value = base::to_value(*first);
  require(base::to_value(*again) == value, "a re-read record has the same value form");
  auto from_value = base::read_value<T>(value);
  require(from_value.has_value(), "the value form of a record reads back");
  require(base::write_json(*from_value) == text, "the value form reads to the same record");
}

// The same for each of the records Ts.
template <class... Ts>
void check_record_round_trips(const base::ParsedJson& parsed) {
  (check_record_round_trip<Ts>(parsed), ...);
}

}  // namespace fuzz
