#include "http/http1_parser.h"

#include "http/http_chars.h"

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

constexpr ParseResult invalid(std::uint16_t status) { return {ParseStatus::Invalid, 0, status}; }

// Fills in head.path (and head.target_authority) from head.target; false when the target has no form
// a server accepts.
bool split_target(RequestHead& head) {
  const std::string_view target = head.target;
  head.target_authority.reset();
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
    head.target_authority = rest.substr(0, authority_end);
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

ParseResult parse_request_head(std::string_view buffer, RequestHead& head) {
  HeadParser parser;
  return parser.parse(buffer, head);
}

void HeadParser::reset() {
  stage_ = Stage::EmptyLine;
  pos_ = 0;
  mark_ = 0;
  dropped_ = 0;
  facts_ = FieldFacts{};
  field_count_ = 0;
}

// Empty lines before the request line are done with as soon as they have been seen, so a client
// sending nothing else holds no buffer; they still count toward the size of the head.
ParseResult HeadParser::need_more(std::size_t size) {
  if (dropped_ + size >= READ_BUFFER_MAX) return invalid(431);
  if (stage_ != Stage::EmptyLine && stage_ != Stage::EmptyLineLf) return {};
  const std::size_t done = pos_;
  dropped_ += done;
  pos_ = 0;
  return {ParseStatus::NeedMore, done, 0};
}

ParseResult HeadParser::parse(std::string_view buf, RequestHead& head) {
  const std::size_t n = buf.size();
  std::size_t i = pos_;
  // Each stage leaves `i` on the first byte it has not examined, so that pos_ = i resumes exactly.
  const auto more = [&] {
    pos_ = i;
    return need_more(n);
  };
  while (true) {
    switch (stage_) {
      case Stage::EmptyLine:
        // Some clients send an empty line after a body.
        if (i == n) return more();
        if (buf[i] != '\r') {
          mark_ = i;
          stage_ = Stage::Method;
          break;
        }
        ++i;
        stage_ = Stage::EmptyLineLf;
        break;
      case Stage::EmptyLineLf:
        if (i == n) return more();
        if (buf[i] != '\n') return invalid(400);
        ++i;
        stage_ = Stage::EmptyLine;
        break;

      case Stage::Method:  // method SP
        while (i < n && CHARS.token[byte_at(buf, i)]) ++i;
        if (i == n) return more();
        if (buf[i] != ' ' || i == mark_) return invalid(400);
        method_ = {static_cast<std::uint32_t>(mark_), static_cast<std::uint32_t>(i - mark_)};
        mark_ = ++i;
        stage_ = Stage::Target;
        break;

      case Stage::Target:  // request-target SP; its length is checked while it is still arriving
        while (i < n && CHARS.target[byte_at(buf, i)]) {
          ++i;
          if (i - mark_ > MAX_REQUEST_TARGET) return invalid(414);
        }
        if (i == n) return more();
        if (buf[i] != ' ' || i == mark_) return invalid(400);
        target_ = {static_cast<std::uint32_t>(mark_), static_cast<std::uint32_t>(i - mark_)};
        mark_ = ++i;
        stage_ = Stage::Version;
        break;

      case Stage::Version: {  // HTTP-version CRLF, one byte at a time
        constexpr std::string_view PREFIX = "HTTP/1.";
        for (; i < n; ++i) {
          const std::size_t k = i - mark_;
          const char c = buf[i];
          if (k < PREFIX.size()) {
            if (c != PREFIX[k]) return invalid(400);
          } else if (k == PREFIX.size()) {
            if (c != '0' && c != '1') return invalid(400);
            version_ = c == '0' ? HttpVersion::Http10 : HttpVersion::Http11;
          } else if (k == PREFIX.size() + 1) {
            if (c != '\r') return invalid(400);
          } else {
            if (c != '\n') return invalid(400);
            break;
          }
        }
        if (i == n) return more();
        ++i;
        stage_ = Stage::FieldLineStart;
        break;
      }

      case Stage::FieldLineStart:
        if (i == n) return more();
        if (buf[i] == '\r') {
          ++i;
          stage_ = Stage::HeadLf;
          break;
        }
        // A line starting with white space continues the previous field (obs-fold), which is refused;
        // at the start of the field section it is refused as well.
        if (is_ows(buf[i])) return invalid(400);
        if (field_count_ == MAX_HEADER_FIELDS) return invalid(431);
        mark_ = i;
        stage_ = Stage::FieldName;
        break;
      case Stage::FieldName:
        while (i < n && CHARS.token[byte_at(buf, i)]) ++i;
        if (i == n) return more();
        if (buf[i] != ':' || i == mark_) return invalid(400);
        name_ = {static_cast<std::uint32_t>(mark_), static_cast<std::uint32_t>(i - mark_)};
        mark_ = ++i;
        stage_ = Stage::FieldValue;
        break;
      case Stage::FieldValue:
        while (i < n && CHARS.field_value[byte_at(buf, i)]) ++i;
        if (i == n) return more();
        if (buf[i] != '\r') return invalid(400);
        ++i;
        stage_ = Stage::FieldLf;
        break;
      case Stage::FieldLf:
        if (i == n) return more();
        if (buf[i] != '\n') return invalid(400);
        ++i;
        if (!end_field_line(buf, i - 2)) return invalid(400);
        stage_ = Stage::FieldLineStart;
        break;

      case Stage::HeadLf:
        if (i == n) return more();
        if (buf[i] != '\n') return invalid(400);
        ++i;
        pos_ = i;
        return complete(buf, head);
    }
  }
}

// Records the field line that has just ended, its value running from mark_ to `value_end` (the CR),
// and folds what it says into facts_. False when the line makes the head invalid.
bool HeadParser::end_field_line(std::string_view buf, std::size_t value_end) {
  const std::string_view name = buf.substr(name_.begin, name_.size);
  const std::string_view value = trim_ows(buf.substr(mark_, value_end - mark_));
  const auto value_begin = static_cast<std::size_t>(value.data() - buf.data());
  fields_[field_count_++] = {name_,
                             {static_cast<std::uint32_t>(value_begin), static_cast<std::uint32_t>(value.size())}};

  if (equals_ignore_ascii_case(name, "content-length")) {
    // A list of identical values is the same length said twice; anything else is ambiguous framing.
    return for_each_element(value, true, [&](std::string_view element) {
      std::uint64_t length = 0;
      if (!parse_decimal(element, length)) return false;
      if (facts_.has_content_length && length != facts_.content_length) return false;
      facts_.has_content_length = true;
      facts_.content_length = length;
      return true;
    });
  }
  if (equals_ignore_ascii_case(name, "transfer-encoding")) {
    // Only a body framed by a single "chunked" can be read: a coding under it could not be undone
    // (none is supported), one after it would leave the end of the body unknowable, and a second
    // "chunked" is a framing fault.
    facts_.has_transfer_encoding = true;
    bool any = false;
    const bool ok = for_each_element(value, false, [&](std::string_view element) {
      const std::string_view coding = trim_ows(element.substr(0, element.find(';')));
      if (!is_token(coding) || !equals_ignore_ascii_case(coding, "chunked") || facts_.chunked_seen) return false;
      facts_.chunked_seen = true;
      any = true;
      return true;
    });
    return ok && any;
  }
  if (equals_ignore_ascii_case(name, "connection")) {
    facts_.connection_close = facts_.connection_close || list_has_option(value, "close");
    facts_.connection_keep_alive = facts_.connection_keep_alive || list_has_option(value, "keep-alive");
  } else if (equals_ignore_ascii_case(name, "expect")) {
    facts_.expect_continue = facts_.expect_continue || equals_ignore_ascii_case(value, "100-continue");
  }
  return true;
}

// The head has ended at pos_: makes the views and judges what only the whole head can tell.
ParseResult HeadParser::complete(std::string_view buf, RequestHead& head) const {
  const auto view = [&](Extent e) { return buf.substr(e.begin, e.size); };
  head.method = view(method_);
  head.target = view(target_);
  head.version = version_;
  head.field_count = field_count_;
  for (std::size_t f = 0; f < field_count_; ++f) head.fields[f] = {view(fields_[f].name), view(fields_[f].value)};
  head.connection_close = facts_.connection_close;
  head.connection_keep_alive = facts_.connection_keep_alive;
  // An HTTP/1.0 client cannot know the interim response.
  head.expect_continue = facts_.expect_continue && version_ == HttpVersion::Http11;

  if (!split_target(head)) return invalid(400);

  if (facts_.has_transfer_encoding) {
    // HTTP/1.0 has no transfer codings, and a length beside them is a smuggling attempt.
    if (version_ == HttpVersion::Http10 || facts_.has_content_length || !facts_.chunked_seen) return invalid(400);
    head.framing = BodyFraming::Chunked;
    head.content_length = 0;
  } else if (facts_.has_content_length) {
    head.framing = BodyFraming::ContentLength;
    head.content_length = facts_.content_length;
  } else {
    head.framing = BodyFraming::None;
    head.content_length = 0;
  }
  return {ParseStatus::Complete, pos_, 0};
}

}  // namespace norvale::hub
