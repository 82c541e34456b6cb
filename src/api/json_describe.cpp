/*
 * Words JSON integers, doubles and strings for error messages by appending to the caller's string.
 * Integers and float exponents share one digit writer, while string text goes through
 * append_quoted. For doubles, the shortest scientific digits are split into sign, digits and
 * exponent, then laid out again.
 */
#include "api/json_describe.h"

#include "api/quoted_text.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace norvale::hub {
namespace {

template <class T>
void append_number(std::string& out, T value) {
  // Room for the 20 digits of the largest 64-bit magnitude, so the conversion cannot run short.
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), result.ptr);
}

}  // namespace

// With the sign apart, -2^63 needs no signed negation: its magnitude fits the unsigned type.
void append_integer_description(std::string& out, bool negative, std::uint64_t magnitude) {
  out += "integer `";
  if (negative) out += '-';
  append_number(out, magnitude);
  out += '`';
}

void append_float_description(std::string& out, double value) {
  // to_chars gives the shortest round-trip digits; only their layout is ours.
  std::array<char, 32> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  out += "floating point `";
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // Finite values always carry an exponent here, zero included: "0e+00" ends up as "0.0".
  const std::size_t e = text.find('e');
  std::array<char, 20> digits{};  // at most 17 significant digits
  std::size_t count = 0;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits[count++] = c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const std::string_view all(digits.data(), count);
  const int point = exponent + 1;  // digits before the decimal point
  // Wraps when point is negative, so only the first branch may use it.
  const auto whole = static_cast<std::size_t>(point);
  if (point > 0 && point <= 16) {
    if (whole >= count) {
      out += all;
      // 100000 arrives as "1e+05": one digit, point 6, hence five zeros.
      out.append(whole - count, '0');
      out += ".0";
    } else {
      out += all.substr(0, whole);
      out += '.';
      out += all.substr(whole);
    }
  } else if (point > -5 && point <= 0) {
    out += "0.";
    // 1.5e-05 has point -4: four zeros, then "15", giving 0.000015.
    out.append(static_cast<std::size_t>(-point), '0');
    out += all;
  } else {
    out += all.front();
    if (count > 1) {
      out += '.';
      out += all.substr(1);
    }
    out += 'e';
    append_number(out, exponent);
  }
  out += '`';
}

void append_string_description(std::string& out, std::string_view text) {
  out += "string ";
  append_quoted(out, text);
}

}  // namespace norvale::hub
