#include "service/hub/http1_parser.h"

#include "service/hub/http_chars.h"

namespace norvale::hub {
namespace {

struct CharTable {
  bool token[256];
  bool target[256];       // visible ASCII only
  bool field_value[256];  // HTAB, SP, VCHAR, obs-text
};

constexpr CharTable make_table() {
  CharTable t{};
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    t.token[c] = is_tchar(u);
    t.target[c] = c > 0x20 && c < 0x7F;
    t.field_value[c] = c == '\t' || (c >= 0x20 && c != 0x7F);
  }
  return t;
}

constexpr CharTable CHARS = make_table();

constexpr unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!CHARS.token[byte_at(s, i)]) return false;
  }
  return true;
}

// Calls `each` with every element of a comma-separated list, trimmed; empty elements are skipped
// unless `keep_empty`. Stops early when `each` returns false; returns false in that case.
template <class F>
bool for_each_element(std::string_view list, bool keep_empty, F&& each) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim_ows(list.substr(0, comma));
    if ((keep_empty || !element.empty()) && !each(element)) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool parse_decimal(std::string_view digits, std::uint64_t& out) {
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// What the field lines say about framing and persistence, folded field by field.
struct FieldFacts {
  bool has_content_length = false;
  std::uint64_t content_length = 0;
  bool has_transfer_encoding = false;
  bool chunked_last = false;  // the last coding seen so far is "chunked"
};

constexpr ParseResult invalid(std::uint16_t status) { return {ParseStatus::Invalid, 0, status}; }

bool apply_content_length(std::string_view value, FieldFacts& facts) {
  // A list of identical values is the same length said twice; anything else is ambiguous framing.
  return for_each_element(value, true, [&](std::string_view element) {
    std::uint64_t length = 0;
    if (!parse_decimal(element, length)) return false;
    if (facts.has_content_length && length != facts.content_length) return false;
    facts.has_content_length = true;
    facts.content_length = length;
    return true;
  });
}

bool apply_transfer_encoding(std::string_view value, FieldFacts& facts) {
  bool any = false;
  const bool ok = for_each_element(value, false, [&](std::string_view element) {
    const std::string_view name = trim_ows(element.substr(0, element.find(';')));
    if (!is_token(name)) return false;
    // chunked must be the final coding and applied once: anything after it makes the end of the body
    // unknowable.
    if (facts.chunked_last) return false;
    facts.chunked_last = equals_ignore_ascii_case(name, "chunked");
    any = true;
    return true;
  });
  facts.has_transfer_encoding = true;
  return ok && any;
}

// Fills in head.path from head.target; false when the target has no form a server accepts.
bool split_target(RequestHead& head) {
  const std::string_view target = head.target;
  if (target.front() == '/') {
    head.path = target.substr(0, target.find_first_of("?#"));
    return true;
  }
  if (target == "*") {
    head.path = target;
    return true;
  }
  // absolute-form: scheme "://" authority [path] [query]
  const std::size_t scheme_end = target.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0) {
    const std::string_view scheme = target.substr(0, scheme_end);
    bool scheme_ok = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
    for (char c : scheme) {
      scheme_ok = scheme_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '+' || c == '-' || c == '.');
    }
    if (!scheme_ok) return false;
    const std::string_view rest = target.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == 0 || rest.empty()) return false;
    if (authority_end == std::string_view::npos || rest[authority_end] != '/') {
      head.path = "/";
    } else {
      const std::string_view path = rest.substr(authority_end);
      head.path = path.substr(0, path.find_first_of("?#"));
    }
    return true;
  }
  // authority-form belongs to CONNECT alone.
  if (head.method == "CONNECT") {
    head.path = std::string_view();
    return true;
  }
  return false;
}

}  // namespace

bool list_has_option(std::string_view value, std::string_view option) {
  return !for_each_element(value, false, [&](std::string_view element) { return !equals_ignore_ascii_case(element, option); });
}

ParseResult parse_request_head(std::string_view buf, RequestHead& head) {
  const std::size_t n = buf.size();
  // A head that has not ended by now never will within the buffer.
  const ParseResult need_more = n >= READ_BUFFER_MAX ? invalid(431) : ParseResult{};
  std::size_t i = 0;

  // Empty lines before the request line are tolerated (some clients send one after a body).
  while (i < n && buf[i] == '\r') {
    if (i + 1 == n) return need_more;
    if (buf[i + 1] != '\n') return invalid(400);
    i += 2;
  }

  // method SP
  const std::size_t method_begin = i;
  while (i < n && CHARS.token[byte_at(buf, i)]) ++i;
  if (i == n) return need_more;
  if (buf[i] != ' ' || i == method_begin) return invalid(400);
  head.method = buf.substr(method_begin, i - method_begin);
  ++i;

  // request-target SP; its length is checked while it is still arriving
  const std::size_t target_begin = i;
  while (i < n && CHARS.target[byte_at(buf, i)]) {
    ++i;
    if (i - target_begin > MAX_REQUEST_TARGET) return invalid(414);
  }
  if (i == n) return need_more;
  if (buf[i] != ' ' || i == target_begin) return invalid(400);
  head.target = buf.substr(target_begin, i - target_begin);
  ++i;

  // HTTP-version CRLF
  constexpr std::string_view PREFIX = "HTTP/1.";
  for (std::size_t k = 0; k < PREFIX.size(); ++k, ++i) {
    if (i == n) return need_more;
    if (buf[i] != PREFIX[k]) return invalid(400);
  }
  if (i == n) return need_more;
  if (buf[i] == '0') {
    head.version = HttpVersion::Http10;
  } else if (buf[i] == '1') {
    head.version = HttpVersion::Http11;
  } else {
    return invalid(400);
  }
  ++i;
  if (i == n) return need_more;
  if (buf[i] != '\r') return invalid(400);
  if (++i == n) return need_more;
  if (buf[i] != '\n') return invalid(400);
  ++i;

  head.field_count = 0;
  head.connection_close = false;
  head.connection_keep_alive = false;
  head.expect_continue = false;
  FieldFacts facts;

  while (true) {
    if (i == n) return need_more;
    const char first = buf[i];
    if (first == '\r') {
      if (++i == n) return need_more;
      if (buf[i] != '\n') return invalid(400);
      ++i;
      break;
    }
    // A line starting with white space continues the previous field (obs-fold), which is refused; at
    // the start of the field section it is refused as well.
    if (is_ows(first)) return invalid(400);
    if (head.field_count == MAX_HEADER_FIELDS) return invalid(431);

    const std::size_t name_begin = i;
    while (i < n && CHARS.token[byte_at(buf, i)]) ++i;
    if (i == n) return need_more;
    if (buf[i] != ':' || i == name_begin) return invalid(400);
    const std::string_view name = buf.substr(name_begin, i - name_begin);
    ++i;

    const std::size_t value_begin = i;
    while (i < n && CHARS.field_value[byte_at(buf, i)]) ++i;
    if (i == n) return need_more;
    if (buf[i] != '\r') return invalid(400);
    const std::string_view value = trim_ows(buf.substr(value_begin, i - value_begin));
    if (++i == n) return need_more;
    if (buf[i] != '\n') return invalid(400);
    ++i;

    head.fields[head.field_count++] = HeaderField{name, value};
    if (equals_ignore_ascii_case(name, "content-length")) {
      if (!apply_content_length(value, facts)) return invalid(400);
    } else if (equals_ignore_ascii_case(name, "transfer-encoding")) {
      if (!apply_transfer_encoding(value, facts)) return invalid(400);
    } else if (equals_ignore_ascii_case(name, "connection")) {
      head.connection_close = head.connection_close || list_has_option(value, "close");
      head.connection_keep_alive = head.connection_keep_alive || list_has_option(value, "keep-alive");
    } else if (equals_ignore_ascii_case(name, "expect")) {
      head.expect_continue = head.expect_continue || equals_ignore_ascii_case(value, "100-continue");
    }
  }

  if (!split_target(head)) return invalid(400);
  // An HTTP/1.0 client cannot know the interim response.
  if (head.version == HttpVersion::Http10) head.expect_continue = false;

  if (facts.has_transfer_encoding) {
    // HTTP/1.0 has no transfer codings, and a length beside them is a smuggling attempt.
    if (head.version == HttpVersion::Http10 || facts.has_content_length || !facts.chunked_last) return invalid(400);
    head.framing = BodyFraming::Chunked;
    head.content_length = 0;
  } else if (facts.has_content_length) {
    head.framing = BodyFraming::ContentLength;
    head.content_length = facts.content_length;
  } else {
    head.framing = BodyFraming::None;
    head.content_length = 0;
  }
  return {ParseStatus::Complete, i, 0};
}

}  // namespace norvale::hub
