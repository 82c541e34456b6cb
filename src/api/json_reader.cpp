#include "api/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "api/json_describe.h"

namespace norvale::hub {
namespace {

constexpr std::array<std::string_view, 19> SYNTAX_MESSAGES{
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "trailing comma",
    "trailing characters",
};

// The escapes with one letter, and what each stands for.
constexpr std::string_view ESCAPE_LETTERS = "\"\\/bfnrt";
constexpr std::string_view ESCAPED_CHARS = "\"\\/\b\f\n\r\t";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;  // range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

template <class Out>
void append_utf8(Out& out, std::uint32_t code) {
  std::array<char, 4> bytes{};
  std::size_t size = 0;
  if (code < 0x80) {
    bytes[size++] = static_cast<char>(code);
  } else if (code < 0x800) {
    bytes[size++] = static_cast<char>(0xC0 | (code >> 6));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes[size++] = static_cast<char>(0xE0 | (code >> 12));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes[size++] = static_cast<char>(0xF0 | (code >> 18));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
  }
  out.append(std::string_view(bytes.data(), size));
}

// The kinds of the containers open around the current point of a skipped value, one bit per level
// (set for an object). Nesting this deep is legal JSON but never seen in practice; it spills to the
// heap rather than being refused.
class NestingStack {
 public:
  bool empty() const { return depth_ == 0; }
  bool top_is_object() const {
    const std::size_t level = depth_ - 1;
    return ((word(level / 64) >> (level % 64)) & 1U) != 0;
  }
  void pop() { --depth_; }
  void push(bool object) {
    const std::size_t index = depth_ / 64;
    if (index >= inline_.size() + spill_.size()) spill_.push_back(0);
    std::uint64_t& bits = index < inline_.size() ? inline_[index] : spill_[index - inline_.size()];
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    bits = object ? (bits | bit) : (bits & ~bit);
    ++depth_;
  }

 private:
  std::uint64_t word(std::size_t index) const {
    return index < inline_.size() ? inline_[index] : spill_[index - inline_.size()];
  }

  std::array<std::uint64_t, 64> inline_{};  // 4096 levels
  std::vector<std::uint64_t> spill_;
  std::size_t depth_ = 0;
};

}  // namespace

// ---- Positions and failures.

bool JsonReader::fail_at(std::size_t at, Syntax what) {
  message_ = SYNTAX_MESSAGES[static_cast<std::size_t>(what)];
  fail_pos_ = at;
  return false;
}

bool JsonReader::fail_with(std::string message) {
  message_ = std::move(message);
  fail_pos_ = pos_;
  return false;
}

std::string JsonReader::failure() {
  const std::string_view before = in_.substr(0, fail_pos_);
  const std::size_t line_start = before.rfind('\n') + 1;  // npos + 1 == 0
  message_ += " at line ";
  message_ += std::to_string(std::count(before.begin(), before.end(), '\n') + 1);
  message_ += " column ";
  message_ += std::to_string(fail_pos_ - line_start);
  return std::move(message_);
}

// ---- Values.

bool JsonReader::read_colon() {
  skip_whitespace();
  if (at_end()) return fail_here(Syntax::EofObject);
  if (in_[pos_] != ':') return fail_after_next(Syntax::ExpectedColon);
  ++pos_;
  return true;
}

bool JsonReader::read_string_value(std::string& out, std::string_view expected) {
  skip_whitespace();
  if (at_end()) return fail_here(Syntax::EofValue);
  if (in_[pos_] != '"') return fail_invalid_type(expected);
  ++pos_;
  return read_string(out);
}

bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string message = "invalid type: ";
  switch (in_[pos_]) {
    case 'n':
      ++pos_;
      if (!read_literal_rest("ull")) return false;
      message += "null";
      break;
    case 't':
      ++pos_;
      if (!read_literal_rest("rue")) return false;
      message += "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!read_literal_rest("alse")) return false;
      message += "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string text;
      if (!read_string(text)) return false;
      append_string_description(message, text);
      break;
    }
    case '[': message += "sequence"; break;
    case '{': message += "map"; break;
    default:
      if (in_[pos_] != '-' && !is_digit(in_[pos_])) return fail_after_next(Syntax::ExpectedValue);
      if (!read_number(message)) return false;
      break;
  }
  message += ", expected ";
  message += expected;
  return fail_with(std::move(message));
}

// After the first letter of true, false or null.
inline bool JsonReader::read_literal_rest(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return fail_here(Syntax::EofValue);
    if (in_[pos_++] != expected) return fail_here(Syntax::ExpectedIdent);
  }
  return true;
}

// ---- Strings.

// Moves to the next '"', '\\' or control byte.
inline void JsonReader::skip_plain() {
  while (!at_end()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"' || c == '\\' || c < 0x20) return;
    ++pos_;
  }
}

template <class Out>
bool JsonReader::read_string(Out& out) {
  bool utf8 = true;
  for (;;) {
    const std::size_t run = pos_;
    skip_plain();
    if (at_end()) return fail_here(Syntax::EofString);
    // An escape always yields whole characters, so checking the raw runs one by one is the same
    // as checking the decoded text.
    const std::string_view raw = in_.substr(run, pos_ - run);
    utf8 = utf8 && is_utf8(raw);
    out.append(raw);
    const char c = in_[pos_++];
    if (c == '"') {
      if (!utf8) return fail_here(Syntax::InvalidUnicode);
      return true;
    }
    if (c != '\\') return fail_here(Syntax::ControlCharacter);
    if (!read_escape(out)) return false;
  }
}

// After a backslash.
template <class Out>
inline bool JsonReader::read_escape(Out& out) {
  if (at_end()) return fail_here(Syntax::EofString);
  const char letter = in_[pos_++];
  if (letter == 'u') return read_unicode_escape(out);
  const std::size_t index = ESCAPE_LETTERS.find(letter);
  if (index == std::string_view::npos) return fail_here(Syntax::InvalidEscape);
  out.append(ESCAPED_CHARS.substr(index, 1));
  return true;
}

// After "\u". A high surrogate must be followed at once by a "\u" escape holding a low one.
template <class Out>
inline bool JsonReader::read_unicode_escape(Out& out) {
  std::uint32_t unit = 0;
  if (!read_hex4(unit)) return false;
  if (is_low_surrogate(unit)) return fail_here(Syntax::LoneLeadingSurrogate);
  if (!is_high_surrogate(unit)) {
    append_utf8(out, unit);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return fail_here(Syntax::EofString);
    if (in_[pos_++] != expected) return fail_here(Syntax::UnexpectedEndOfHexEscape);
  }
  std::uint32_t low = 0;
  if (!read_hex4(low)) return false;
  if (!is_low_surrogate(low)) return fail_here(Syntax::LoneLeadingSurrogate);
  append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  return true;
}

// The four characters after "\u" are taken as a group: too few left is the end of the input, and
// a bad digit among them is reported after the fourth.
inline bool JsonReader::read_hex4(std::uint32_t& unit) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here(Syntax::EofString);
  }
  bool valid = true;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_value(in_[pos_ + i]);
    valid = valid && digit >= 0;
    unit = unit * 16 + static_cast<std::uint32_t>(digit & 0xF);
  }
  pos_ += 4;
  if (!valid) return fail_here(Syntax::InvalidEscape);
  return true;
}

// After the opening quote of a skipped string: only the syntax counts, and a control byte is
// reported before itself.
inline bool JsonReader::skip_string() {
  for (;;) {
    skip_plain();
    if (at_end()) return fail_here(Syntax::EofString);
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c != '\\') return fail_here(Syntax::ControlCharacter);
    ++pos_;
    if (at_end()) return fail_here(Syntax::EofString);
    const char letter = in_[pos_++];
    std::uint32_t unit = 0;
    if (letter == 'u') {
      if (!read_hex4(unit)) return false;
    } else if (ESCAPE_LETTERS.find(letter) == std::string_view::npos) {
      return fail_here(Syntax::InvalidEscape);
    }
  }
}

// The two kinds of text a string is read into.
template bool JsonReader::read_string(std::string& out);
template bool JsonReader::read_string(MemberName& out);

// ---- Numbers.

// At '-' or a digit. Checks the syntax and splits the number into its parts. Input that ends
// where a digit is needed is reported as `eof_message`.
inline bool JsonReader::scan_number(Syntax eof_message, NumberText& number) {
  number.start = pos_;
  number.negative = next_is('-');
  if (number.negative) ++pos_;
  const std::size_t mantissa_start = pos_;
  if (at_end()) return fail_here(eof_message);
  const char lead = in_[pos_++];
  if (lead == '0') {
    if (next_is_digit()) return fail_after_next(Syntax::InvalidNumber);
  } else if (is_digit(lead)) {
    skip_digits();
  } else {
    return fail_here(Syntax::InvalidNumber);
  }
  if (next_is('.')) {
    ++pos_;
    if (!next_is_digit()) return fail_after_next(at_end() ? eof_message : Syntax::InvalidNumber);
    skip_digits();
  }
  number.mantissa = in_.substr(mantissa_start, pos_ - mantissa_start);
  if (next_is('e') || next_is('E')) {
    ++pos_;
    if (next_is('+') || next_is('-')) number.exponent_negative = in_[pos_++] == '-';
    if (at_end()) return fail_here(eof_message);
    const std::size_t exponent_start = pos_;
    if (!is_digit(in_[pos_++])) return fail_here(Syntax::InvalidNumber);
    skip_digits();
    number.exponent = in_.substr(exponent_start, pos_ - exponent_start);
  }
  return true;
}

inline bool JsonReader::skip_number() {
  NumberText ignored;
  return scan_number(Syntax::InvalidNumber, ignored);
}

// Reads a number that is being decoded and appends its description: an integer when it has
// neither fraction nor exponent and fits 64 bits (signed when negative), else the nearest double.
inline bool JsonReader::read_number(std::string& description) {
  NumberText number;
  if (!scan_number(Syntax::EofValue, number)) return false;
  const bool nonzero = number.mantissa.find_first_of("123456789") != std::string_view::npos;
  const double zero = number.negative ? -0.0 : 0.0;

  // An exponent beyond 32 bits makes the value infinite or zero. The infinite case is refused at
  // the digit where the exponent stops fitting.
  std::int64_t exponent = 0;
  for (std::size_t i = 0; i < number.exponent.size(); ++i) {
    exponent = exponent * 10 + (number.exponent[i] - '0');
    if (exponent > std::numeric_limits<std::int32_t>::max()) {
      if (nonzero && !number.exponent_negative) {
        return fail_at(offset_of(number.exponent) + i + 1, Syntax::NumberOutOfRange);
      }
      append_float_description(description, zero);
      return true;
    }
  }
  if (number.exponent_negative) exponent = -exponent;

  const bool integral = number.exponent.empty() && number.mantissa.find('.') == std::string_view::npos;
  if (integral) {
    std::uint64_t magnitude = 0;
    const auto parsed =
        std::from_chars(number.mantissa.data(), number.mantissa.data() + number.mantissa.size(), magnitude);
    constexpr std::uint64_t I64_MIN_MAGNITUDE = std::uint64_t{1} << 63;
    if (parsed.ec == std::errc() && (!number.negative || (magnitude != 0 && magnitude <= I64_MIN_MAGNITUDE))) {
      append_integer_description(description, number.negative, magnitude);
      return true;
    }
  }

  const std::string_view text = in_.substr(number.start, pos_ - number.start);
  double value = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Beyond the double range: infinite when the leading digit stands at 10^0 or above, else so
    // small that it rounds to zero.
    if (leading_digit_power(number.mantissa) + exponent >= 0) return fail_here(Syntax::NumberOutOfRange);
    value = zero;
  }
  append_float_description(description, value);
  return true;
}

// The power of ten of the first non-zero digit of a mantissa with one.
inline std::int64_t JsonReader::leading_digit_power(std::string_view mantissa) {
  const auto point = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  const auto first = static_cast<std::int64_t>(mantissa.find_first_of("123456789"));
  return first < point ? point - first - 1 : point - first;
}

// ---- Skipped values: syntax only, iteratively so nesting depth costs no stack.

// In an object being skipped, after '{' or ',': the member name and its ':'.
inline bool JsonReader::skip_member_name() {
  skip_whitespace();
  if (at_end()) return fail_here(Syntax::EofObject);
  if (in_[pos_] != '"') return fail_after_next(Syntax::KeyMustBeString);
  ++pos_;
  if (!skip_string()) return false;
  return read_colon();
}

bool JsonReader::skip_value() {
  NestingStack open;
  for (;;) {
    // A value is due here.
    skip_whitespace();
    if (at_end()) return fail_here(Syntax::EofValue);
    const char c = in_[pos_];
    bool complete = true;  // false once a container is opened and not yet closed
    if (c == '[' || c == '{') {
      ++pos_;
      open.push(c == '{');
      skip_whitespace();
      if (at_end()) return fail_here(c == '{' ? Syntax::EofObject : Syntax::EofList);
      if (in_[pos_] == (c == '{' ? '}' : ']')) {
        ++pos_;
        open.pop();
      } else {
        if (c == '{' && !skip_member_name()) return false;
        complete = false;
      }
    } else if (!skip_scalar()) {
      return false;
    }
    if (!complete) continue;

    // After a complete value: close containers until one goes on with a ','.
    for (;;) {
      if (open.empty()) return true;
      const bool object = open.top_is_object();
      skip_whitespace();
      if (at_end()) return fail_here(object ? Syntax::EofObject : Syntax::EofList);
      if (in_[pos_] == ',') {
        ++pos_;
        if (object && !skip_member_name()) return false;
        break;
      }
      if (in_[pos_] != (object ? '}' : ']')) {
        return fail_after_next(object ? Syntax::ExpectedCommaOrBrace : Syntax::ExpectedCommaOrBracket);
      }
      ++pos_;
      open.pop();
    }
  }
}

inline bool JsonReader::skip_scalar() {
  switch (in_[pos_]) {
    case 'n': ++pos_; return read_literal_rest("ull");
    case 't': ++pos_; return read_literal_rest("rue");
    case 'f': ++pos_; return read_literal_rest("alse");
    case '"': ++pos_; return skip_string();
    default:
      if (in_[pos_] == '-' || is_digit(in_[pos_])) return skip_number();
      return fail_after_next(Syntax::ExpectedValue);
  }
}

}  // namespace norvale::hub
