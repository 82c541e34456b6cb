/*
 * Finds a header field by scanning the list in order, folding only A-Z so the locale plays no
 * part.
 */
#include "service/hub/http_message.h"

namespace norvale::hub {
namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// When a name repeats, the first field wins; the pointer refers into the caller's array and is
// null without a match.
const HeaderField* find_header(std::span<const HeaderField> headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (equals_ignore_ascii_case(field.name, name)) return &field;
  }
  return nullptr;
}

}  // namespace norvale::hub
