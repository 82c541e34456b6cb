#include "api/start_json.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "api/json_reader.h"

namespace norvale::hub {
namespace {

constexpr std::string_view EXPECTED_STRING = "a string";
constexpr std::string_view EXPECTED_STRUCT = "struct StartParams";

// The start body's grammar, read with the steps of JsonReader. Where a value must be decoded (a
// "path" or "arg" value, an element of the array form, the body itself) the reader builds it;
// everywhere else it only checks the syntax and moves past it.
class Decoder : JsonReader {
 public:
  explicit Decoder(std::string_view body) : JsonReader(body) {}

  std::variant<StartParams, std::string> run() {
    StartParams params;
    if (decode_body(params)) return params;
    return failure();
  }

 private:
  bool decode_body(StartParams& params) {
    skip_whitespace();
    if (at_end()) return fail_here(Syntax::EofValue);
    bool decoded = false;
    if (in_[pos_] == '[') {
      decoded = decode_array(params);
    } else if (in_[pos_] == '{') {
      decoded = decode_object(params);
    } else {
      return fail_invalid_type(EXPECTED_STRUCT);
    }
    if (!decoded) return false;
    skip_whitespace();
    if (!at_end()) return fail_after_next(Syntax::TrailingCharacters);
    return true;
  }

  // At '['. Exactly two strings; what follows the second decides between the closing bracket,
  // "trailing comma" and "trailing characters".
  bool decode_array(StartParams& params) {
    ++pos_;
    const std::array<std::string*, 2> fields{&params.path, &params.arg};
    for (std::size_t count = 0; count < fields.size(); ++count) {
      bool more = false;
      if (!next_element(count == 0, more)) return false;
      if (!more) {
        ++pos_;  // the ']', which the message is placed after
        return fail_with("invalid length " + std::to_string(count) + ", expected " + std::string(EXPECTED_STRUCT) +
                         " with 2 elements");
      }
      if (!read_string_value(*fields[count], EXPECTED_STRING)) return false;
    }
    skip_whitespace();
    if (at_end()) return fail_here(Syntax::EofList);
    if (in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    if (in_[pos_] == ',') {
      ++pos_;
      skip_whitespace();
      return fail_after_next(next_is(']') ? Syntax::TrailingComma : Syntax::TrailingCharacters);
    }
    return fail_after_next(Syntax::TrailingCharacters);
  }

  // Moves to the next element of the array form; `more` is false when the ']' comes first.
  bool next_element(bool first, bool& more) {
    skip_whitespace();
    if (at_end()) return fail_here(Syntax::EofList);
    more = in_[pos_] != ']';
    if (!more || first) return true;
    if (in_[pos_] != ',') return fail_after_next(Syntax::ExpectedCommaOrBracket);
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_here(Syntax::EofValue);
    if (in_[pos_] == ']') return fail_after_next(Syntax::TrailingComma);
    return true;
  }

  // At '{'. Missing members are only known, and reported, once the object has closed.
  bool decode_object(StartParams& params) {
    ++pos_;
    bool seen_path = false;
    bool seen_arg = false;
    for (bool first = true;; first = false) {
      skip_whitespace();
      if (at_end()) return fail_here(Syntax::EofObject);
      if (in_[pos_] == '}') break;
      if (!first) {
        if (in_[pos_] != ',') return fail_after_next(Syntax::ExpectedCommaOrBrace);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_here(Syntax::EofValue);
        if (in_[pos_] == '}') return fail_after_next(Syntax::TrailingComma);
      }
      if (in_[pos_] != '"') return fail_after_next(Syntax::KeyMustBeString);
      ++pos_;
      MemberName name;
      if (!read_string(name)) return false;
      const bool is_path = name.view() == "path";
      const bool is_arg = name.view() == "arg";
      if ((is_path && seen_path) || (is_arg && seen_arg)) return fail_duplicate(name.view());
      if (!read_colon()) return false;
      if (is_path || is_arg) {
        (is_path ? seen_path : seen_arg) = true;
        if (!read_string_value(is_path ? params.path : params.arg, EXPECTED_STRING)) return false;
      } else if (!skip_value()) {
        return false;
      }
    }
    ++pos_;  // the '}'
    if (!seen_path) return fail_with("missing field `path`");
    if (!seen_arg) return fail_with("missing field `arg`");
    return true;
  }

  // Refused before the value is read. The position is past the white space after the name, and past
  // a '}' that closes the object right there.
  bool fail_duplicate(std::string_view name) {
    skip_whitespace();
    if (next_is('}')) ++pos_;
    return fail_with("duplicate field `" + std::string(name) + "`");
  }
};

}  // namespace

std::variant<StartParams, std::string> decode_start_json(std::string_view body) { return Decoder(body).run(); }

}  // namespace norvale::hub