#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/http_message.h"

namespace norvale::hub {

// Head limits of every HTTP/1 connection.
inline constexpr std::size_t MAX_HEADER_FIELDS = 100;
inline constexpr std::size_t MAX_REQUEST_TARGET = 65'534;
// The connection's read buffer starts small and grows on demand; a head that does not fit in the
// largest buffer is refused with 431.
inline constexpr std::size_t READ_BUFFER_INITIAL = 8'192;
inline constexpr std::size_t READ_BUFFER_MAX = 417'792;

enum class HttpVersion : std::uint8_t { Http10, Http11 };
enum class BodyFraming : std::uint8_t { None, ContentLength, Chunked };

// One parsed request head. Every view points into the buffer given to the parse that completed it
// and is valid while those bytes stay where they are. The field array is fixed so that parsing never
// allocates; only the first `field_count` entries are meaningful.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view path;  // the target without query; "*" for the asterisk form, "" for CONNECT
  // The authority of an absolute-form target ("http://authority/..."); nullopt for the other forms.
  // RFC 9112 section 3.2.2: when present it, not the Host field, names the host the request is for.
  std::optional<std::string_view> target_authority;
  HttpVersion version = HttpVersion::Http11;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;  // meaningful with BodyFraming::ContentLength
  bool connection_close = false;     // some Connection field holds the option "close"
  bool connection_keep_alive = false;
  bool expect_continue = false;      // "Expect: 100-continue" on an HTTP/1.1 request
  std::size_t field_count = 0;
  std::array<HeaderField, MAX_HEADER_FIELDS> fields;

  std::span<const HeaderField> headers() const { return {fields.data(), field_count}; }

  // Whether the connection stays open after the response: HTTP/1.1 unless the client asked for
  // "close"; HTTP/1.0 only when it asked for "keep-alive".
  bool keep_alive() const {
    if (connection_close) return false;
    return version == HttpVersion::Http11 || connection_keep_alive;
  }
};

enum class ParseStatus : std::uint8_t { Complete, NeedMore, Invalid };

struct ParseResult {
  ParseStatus status = ParseStatus::NeedMore;
  // Complete: length of the head from the start of the buffer, its empty line included.
  // NeedMore: how many leading bytes (empty lines before the request line) the parser is done with;
  // see HeadParser::parse.
  std::size_t consumed = 0;
  std::uint16_t error_status = 0;  // Invalid: 400, 414 or 431
};

// Parses one request head as its bytes arrive, resuming where the previous call stopped, so a head
// sent in many small pieces costs no more than one sent at once: each byte is examined once while
// the head arrives (a field value once more when its line ends, the target once more when the head
// ends). Allocates nothing. One parser per connection; not thread-safe.
//
// The answers, whatever the pieces:
// - Complete: `head` describes the request; the body (if any) starts at `consumed`.
// - NeedMore: every byte so far is a valid beginning of a head. A head that reaches READ_BUFFER_MAX
//   bytes (empty lines before the request line included) without ending is Invalid 431 instead.
// - Invalid with 400 (bad method token, version other than HTTP/1.0 or HTTP/1.1, bad target, bad
//   field line, obs-fold, bad or conflicting Content-Length, any Transfer-Encoding but a single
//   "chunked", Transfer-Encoding on HTTP/1.0 or beside Content-Length), 414 (a target reaching
//   MAX_REQUEST_TARGET + 1 bytes, reported as soon as it is that long) or 431 (a field line beyond
//   MAX_HEADER_FIELDS, or the size limit above).
//
// Lines end with CRLF only. Empty lines before the request line belong to the head but are not kept:
// a NeedMore answer hands them back in `consumed`.
class HeadParser {
 public:
  // Parses `buffer`: the bytes of the head received so far, starting with the bytes the previous
  // call was given minus the `consumed` bytes its NeedMore answer handed back, followed by what has
  // arrived since. The buffer may have moved in memory between calls. Fills `head` on Complete only.
  // After Complete or Invalid, call reset() before the next head.
  ParseResult parse(std::string_view buffer, RequestHead& head);

  // Forgets the head so far; the next parse starts a new one.
  void reset();

  // Whether this head has not begun: no byte of it examined or handed back. The HTTP/2 preface is
  // only recognised there.
  bool fresh() const { return stage_ == Stage::EmptyLine && pos_ == 0 && dropped_ == 0; }

 private:
  enum class Stage : std::uint8_t {
    EmptyLine, EmptyLineLf, Method, Target, Version, FieldLineStart, FieldName, FieldValue, FieldLf, HeadLf
  };
  // Offsets into the buffer: it may move between calls, so views are made only once the head ends.
  struct Extent {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
  };
  struct FieldExtent {
    Extent name;
    Extent value;
  };
  // What the field lines say about framing and persistence, folded field by field.
  struct FieldFacts {
    bool has_content_length = false;
    std::uint64_t content_length = 0;
    bool has_transfer_encoding = false;
    bool chunked_seen = false;  // the one coding allowed, "chunked", has been seen
    bool connection_close = false;
    bool connection_keep_alive = false;
    bool expect_continue = false;
  };

  ParseResult need_more(std::size_t size);
  bool end_field_line(std::string_view buffer, std::size_t value_end);
  ParseResult complete(std::string_view buffer, RequestHead& head) const;

  Stage stage_ = Stage::EmptyLine;
  std::size_t pos_ = 0;      // the next byte to examine
  std::size_t mark_ = 0;     // where the element being read (method, target, version, name, value) began
  std::size_t dropped_ = 0;  // empty-line bytes handed back; they count toward the size limit
  Extent method_;
  Extent target_;
  Extent name_;
  HttpVersion version_ = HttpVersion::Http11;
  FieldFacts facts_;
  std::size_t field_count_ = 0;
  std::array<FieldExtent, MAX_HEADER_FIELDS> fields_;
};

// Parses the request head at the start of `buffer` in one go, as a fresh HeadParser would: the same
// answers, with views into `buffer`. Pure; any thread.
ParseResult parse_request_head(std::string_view buffer, RequestHead& head);

// Whether a comma-separated list field value (such as Connection) holds `option`, compared without
// ASCII case; white space around elements is ignored.
bool list_has_option(std::string_view value, std::string_view option);

}  // namespace norvale::hub
