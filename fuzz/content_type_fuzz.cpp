// Feeds arbitrary field values to the Content-Type check. Besides not crashing, an accepted value
// must really be application/json (any case, then the end, a "+suffix" or parameters), stay accepted
// with other letter case, a trailing ";" or one more parameter, and be refused once the subtype is
// changed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/content_type.h"

namespace {

using norvale::hub::content_type_is_json;

[[noreturn]] void fail(const char* what, std::string_view value) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(value.size()), value.data());
  std::abort();
}

char flip_case(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  if (!content_type_is_json(value)) return 0;

  constexpr std::string_view PREFIX = "application/json";
  if (value.size() < PREFIX.size()) fail("accepted too short a value", value);
  std::string lower = value.substr(0, PREFIX.size());
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower != PREFIX) fail("accepted another media type", value);
  if (value.size() > PREFIX.size() && value[PREFIX.size()] != ';' && value[PREFIX.size()] != '+') {
    fail("accepted a longer subtype", value);
  }

  std::string flipped = value;
  for (std::size_t i = 0; i < PREFIX.size(); ++i) flipped[i] = flip_case(flipped[i]);
  if (!content_type_is_json(flipped)) fail("case changed the answer", value);
  const std::size_t last = value.find_last_not_of(' ');
  if (value[last] != ';') {  // a bare ";" may already close the value, and ";;" is malformed
    if (!content_type_is_json(value + ";")) fail("trailing ';' refused", value);
    if (!content_type_is_json(value + "; q=\"x;y\"")) fail("extra parameter refused", value);
  }

  std::string other = value;
  other.insert(PREFIX.size(), "x");  // application/jsonx...
  if (content_type_is_json(other)) fail("accepted a changed subtype", other);
  return 0;
}
