#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace norvale::hub {

// The decoded start request. Neither field is trimmed or checked here; either may be empty.
struct StartParams {
  std::string path;
  std::string arg;
  bool operator==(const StartParams&) const = default;
};

// Decodes a collected start body, read as UTF-8 JSON text whatever charset the request named.
//
// Accepts an object with the string members "path" and "arg" (any order, each at most once, other
// members skipped whatever they hold) or an array of exactly two strings (path, then arg), with JSON
// white space around and inside. Returns the StartParams, or the refusal message followed by
// " at line L column C": the line counts from 1 and the column is the number of bytes between the
// start of that line and the position where decoding stopped.
//
// One forward pass over `body`; skipped member values are checked for JSON syntax only and never
// built. Allocates nothing but the two result strings, or the message when refusing (nesting deeper
// than 4096 levels inside a skipped value also spills its bookkeeping to the heap). Pure; any thread.
std::variant<StartParams, std::string> decode_start_json(std::string_view body);

}  // namespace norvale::hub
