#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvale::hub {

// Collects a member name just far enough to tell the short names a decoder knows (up to four bytes,
// such as "path" and "arg") from the rest, so that the names of skipped members are never copied
// anywhere.
class MemberName {
 public:
  void append(std::string_view part) {
    for (const char c : part) {
      if (size_ == bytes_.size()) return;  // too long to be any of them; the rest does not matter
      bytes_[size_++] = c;
    }
  }
  std::string_view view() const { return std::string_view(bytes_.data(), size_); }

 private:
  std::array<char, 5> bytes_{};
  std::size_t size_ = 0;
};

// The token-level half of a JSON decoder that builds only what it needs: a cursor over one JSON text
// with the steps a grammar is read with (strings, numbers, literals, white space, whole values to
// skip) and the first failure, worded as the API's refusal texts are. A decoder for one body shape
// derives from it and reads its grammar with these steps, looking at `in_[pos_]` itself to choose.
//
// Every step that fails records its message and where decoding stopped, and returns false, so that
// callers can `return fail...`. Decoded strings are built only where a value is wanted; skipped
// values are checked for syntax only, iteratively, so nesting depth costs no stack. One text per
// object; pure; one thread at a time.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : in_(text) {}

 protected:
  enum class Syntax : std::uint8_t {
    EofList,
    EofObject,
    EofString,
    EofValue,
    ExpectedColon,
    ExpectedCommaOrBracket,
    ExpectedCommaOrBrace,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicode,
    ControlCharacter,
    KeyMustBeString,
    LoneLeadingSurrogate,
    UnexpectedEndOfHexEscape,
    TrailingComma,
    TrailingCharacters,
  };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

  // ---- Positions and failures.

  bool at_end() const { return pos_ == in_.size(); }
  bool next_is(char c) const { return !at_end() && in_[pos_] == c; }
  bool next_is_digit() const { return !at_end() && is_digit(in_[pos_]); }
  void skip_whitespace() {
    while (!at_end() && is_whitespace(in_[pos_])) ++pos_;
  }
  void skip_digits() {
    while (next_is_digit()) ++pos_;
  }

  bool fail_at(std::size_t at, Syntax what);
  bool fail_here(Syntax what) { return fail_at(pos_, what); }
  // Just after the byte that was looked at and refused, or the end of the input.
  bool fail_after_next(Syntax what) { return fail_at(std::min(pos_ + 1, in_.size()), what); }
  bool fail_with(std::string message);

  // After a step has failed: its message followed by " at line L column C", the line counting from 1
  // and the column being the number of bytes between the start of that line and the position where
  // decoding stopped.
  std::string failure();

  // ---- Values.

  bool read_colon();

  // A value that must be a string: decoded into `out`, or refused as fail_invalid_type does.
  bool read_string_value(std::string& out, std::string_view expected);

  // At the first byte of a value of the wrong kind: reads a scalar to describe it (its own syntax
  // errors come first) and places the message ("invalid type: <description>, expected <expected>")
  // after it; arrays and objects are not entered, so their message is placed before the bracket.
  bool fail_invalid_type(std::string_view expected);

  // After the opening quote of a string whose text is used: escapes are decoded, surrogate escapes
  // must pair up and the text must be UTF-8 (checked last, so any other fault inside the string is
  // reported first). `Out` is std::string or MemberName.
  template <class Out>
  bool read_string(Out& out);

  // Any one value, checked for syntax only and never built.
  bool skip_value();

  std::string_view in_;
  std::size_t pos_ = 0;

 private:
  // The parts of a number as written: `[-]mantissa[e|E[+|-]exponent]`.
  struct NumberText {
    std::size_t start = 0;  // the '-' or the first digit
    bool negative = false;
    std::string_view mantissa;  // integer digits, then '.' and the fraction digits if present
    std::string_view exponent;  // the exponent's digits; empty when there is none
    bool exponent_negative = false;
  };

  // Defined in json_reader.cpp and called only there. Declared inline so that the compiler may fold
  // them into their callers as it would within one unit: without it the loop over a skipped value
  // runs about a quarter more instructions (start_json_bench, BM_LargeSkippedMember).
  inline bool read_literal_rest(std::string_view rest);

  inline void skip_plain();
  template <class Out>
  inline bool read_escape(Out& out);
  template <class Out>
  inline bool read_unicode_escape(Out& out);
  inline bool read_hex4(std::uint32_t& unit);
  inline bool skip_string();

  inline bool scan_number(Syntax eof_message, NumberText& number);
  inline bool skip_number();
  inline bool read_number(std::string& description);
  static inline std::int64_t leading_digit_power(std::string_view mantissa);
  std::size_t offset_of(std::string_view part) const { return static_cast<std::size_t>(part.data() - in_.data()); }

  inline bool skip_member_name();
  inline bool skip_scalar();

  std::string message_;
  std::size_t fail_pos_ = 0;
};

}  // namespace norvale::hub
