// Feeds arbitrary bytes to the HTTP/1 head parser and checks what a Complete answer promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/http1_parser.h"

using namespace norvale::hub;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Feeds `input` to one resuming parser a byte at a time, as a connection would hand it over, dropping
// the empty lines it hands back. Returns the answer and where the head began in `input`.
ParseResult feed_bytewise(std::string_view input, RequestHead& head, std::size_t& begin) {
  HeadParser parser;
  begin = 0;
  ParseResult r;
  for (std::size_t end = 1; end <= input.size(); ++end) {
    r = parser.parse(input.substr(begin, end - begin), head);
    if (r.status != ParseStatus::NeedMore) return r;
    check(begin + r.consumed <= end);
    begin += r.consumed;
  }
  return r;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static RequestHead head;
  const ParseResult result = parse_request_head(input, head);

  // Resuming gives the answer parsing at once gives, whatever the pieces.
  static RequestHead resumed;
  std::size_t begin = 0;
  const ParseResult bytewise = feed_bytewise(input, resumed, begin);
  check(bytewise.status == result.status && bytewise.error_status == result.error_status);
  if (result.status == ParseStatus::Complete) {
    check(begin + bytewise.consumed == result.consumed);
    check(resumed.method == head.method && resumed.target == head.target && resumed.field_count == head.field_count);
    check(resumed.framing == head.framing && resumed.content_length == head.content_length);
  }

  switch (result.status) {
    case ParseStatus::NeedMore:
      check(size < READ_BUFFER_MAX);
      return 0;
    case ParseStatus::Invalid:
      check(result.error_status == 400 || result.error_status == 414 || result.error_status == 431);
      return 0;
    case ParseStatus::Complete:
      break;
  }
  const std::size_t consumed = result.consumed;
  check(consumed <= size && consumed >= 16);  // "M * HTTP/1.1\r\n\r\n" is the shortest head there is
  const std::string_view parsed = input.substr(0, consumed);
  check(parsed.ends_with("\r\n\r\n"));
  check(is_token(head.method) && inside(head.method, parsed));
  check(!head.target.empty() && head.target.size() <= MAX_REQUEST_TARGET && inside(head.target, parsed));
  check(head.path == "/" || head.path.empty() || inside(head.path, head.target));
  check(head.path.find('?') == std::string_view::npos);
  check(head.field_count <= MAX_HEADER_FIELDS);
  for (const HeaderField& field : head.headers()) {
    check(is_token(field.name) && inside(field.name, parsed) && inside(field.value, parsed));
    check(field.value.empty() || (field.value.front() != ' ' && field.value.back() != ' ' &&
                                  field.value.front() != '\t' && field.value.back() != '\t'));
    for (char c : field.value) check(c == '\t' || static_cast<unsigned char>(c) >= 0x20);
    check(field.value.find('\x7f') == std::string_view::npos);
  }
  check(head.framing != BodyFraming::Chunked || head.version == HttpVersion::Http11);
  check(head.framing == BodyFraming::ContentLength || head.content_length == 0);
  check(!head.expect_continue || head.version == HttpVersion::Http11);

  // The head alone parses the same way, and one byte less is merely incomplete.
  static RequestHead again;
  const ParseResult alone = parse_request_head(parsed, again);
  check(alone.status == ParseStatus::Complete && alone.consumed == consumed);
  check(again.field_count == head.field_count && again.framing == head.framing &&
        again.content_length == head.content_length && again.path.size() == head.path.size());
  check(parse_request_head(parsed.substr(0, consumed - 1), again).status == ParseStatus::NeedMore);
  return 0;
}
