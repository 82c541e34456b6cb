#include "api/content_type.h"

#include "http/http_chars.h"

#include <cstddef>

namespace norvale::hub {
namespace {

bool is_field_char(char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Cursor over the value; each reader consumes what it accepts and reports whether it found any.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const { return pos == text.size(); }
  bool next_is(char c) const { return !at_end() && text[pos] == c; }
  bool take(char c) {
    if (at_end() || text[pos] != c) return false;
    ++pos;
    return true;
  }
  std::string_view token() {
    const std::size_t start = pos;
    while (!at_end() && is_tchar(static_cast<unsigned char>(text[pos]))) ++pos;
    return text.substr(start, pos - start);
  }
  // At a '"'. quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE; the field-character check already
  // keeps out everything qdtext and quoted-pair exclude except the two delimiters handled here.
  bool quoted_string() {
    ++pos;  // the opening quote
    while (!at_end()) {
      const char c = text[pos++];
      if (c == '"') return true;
      if (c == '\\') {
        if (at_end()) return false;
        ++pos;
      }
    }
    return false;
  }
};

// The subtype without a structured-syntax suffix: up to its last "+", unless that "+" is first.
std::string_view without_suffix(std::string_view subtype) {
  const std::size_t plus = subtype.rfind('+');
  if (plus == std::string_view::npos || plus == 0) return subtype;
  return subtype.substr(0, plus);
}

}  // namespace

bool content_type_is_json(std::string_view value) {
  for (const char c : value) {
    if (!is_field_char(c)) return false;
  }
  Scanner in{value};
  const std::string_view type = in.token();
  if (type.empty() || !in.take('/')) return false;
  const std::string_view subtype = in.token();
  if (subtype.empty()) return false;
  while (!in.at_end()) {
    if (!in.take(';')) return false;
    while (in.take(' ')) {
    }
    if (in.at_end()) break;
    if (in.token().empty() || !in.take('=')) return false;
    const bool value_ok = in.next_is('"') ? in.quoted_string() : !in.token().empty();
    if (!value_ok) return false;
  }
  return equals_ignore_ascii_case(type, "application") && equals_ignore_ascii_case(without_suffix(subtype), "json");
}

}  // namespace norvale::hub
