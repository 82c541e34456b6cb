/*
 * Finds a header by scanning in order; the pointer returned refers into the caller's own array.
 */
#include "http/http_message.h"

#include "http/http_chars.h"

namespace norvale::hub {

const HeaderField* find_header(std::span<const HeaderField> headers, std::string_view name) {
  for (const HeaderField& field : headers) {
    if (equals_ignore_ascii_case(field.name, name)) return &field;
  }
  return nullptr;
}

}  // namespace norvale::hub
