#include "api/start_json.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_probe.h"


namespace norvale::hub {
namespace {

// ---- Reading tests/data/start-body.jsonl: one flat object of string members per line.

std::string decode_base64(std::string_view text) {
  constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const std::size_t value = ALPHABET.find(c);
    if (value == std::string_view::npos) throw std::runtime_error("bad base64 character");
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The data file is machine-written, so this reader only knows what it contains: string members
// with the usual escapes, surrogate pairs included. Anything else throws.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : text_(line) {}

  std::vector<std::pair<std::string, std::string>> members() {
    std::vector<std::pair<std::string, std::string>> result;
    expect('{');
    do {
      std::string name = string();
      expect(':');
      result.emplace_back(std::move(name), string());
    } while (take(','));
    expect('}');
    skip_spaces();
    if (pos_ != text_.size()) throw std::runtime_error("text after the object");
    return result;
  }

 private:
  void skip_spaces() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  bool take(char c) {
    skip_spaces();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) throw std::runtime_error(std::string("expected ") + c);
  }
  std::uint32_t hex4() {
    if (text_.size() - pos_ < 4) throw std::runtime_error("short \\u escape");
    const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
    pos_ += 4;
    return value;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      const char c = text_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      const char letter = text_.at(pos_++);
      switch (letter) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = hex4();
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            code = 0x10000 + ((code - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: out += letter; break;  // " \ /
      }
    }
    expect('"');
    return out;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct RecordedCase {
  std::string name;
  std::string body;
  std::optional<StartParams> accepted;  // else refused with `error`
  std::string error;
};

std::vector<RecordedCase> load_recorded_cases() {
  std::ifstream file(NORVALE_TEST_DATA_DIR "/start-body.jsonl", std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " NORVALE_TEST_DATA_DIR "/start-body.jsonl");
  std::vector<RecordedCase> cases;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    RecordedCase c;
    StartParams params;
    bool has_path = false;
    for (auto& [name, value] : LineReader(line).members()) {
      if (name == "name") c.name = value;
      if (name == "body_b64") c.body = decode_base64(value);
      if (name == "error") c.error = value;
      if (name == "path") {
        has_path = true;
        params.path = value;
      }
      if (name == "arg") params.arg = value;
    }
    if (has_path) c.accepted = params;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      std::array<char, 8> hex{};
      std::snprintf(hex.data(), hex.size(), "\\x%02x", b);
      out += hex.data();
    }
  }
  return out;
}

std::string outcome(const std::variant<StartParams, std::string>& decoded) {
  if (const auto* params = std::get_if<StartParams>(&decoded)) {
    return "accepted path=\"" + printable(params->path) + "\" arg=\"" + printable(params->arg) + "\"";
  }
  return "refused: " + printable(std::get<std::string>(decoded));
}

// The recorded cases fix every accepted form, message and position, so this is the test of record
// for the decoder; each case that differs is reported by name.
TEST(DecodeStartJson, MatchesEveryRecordedCase) {
  const std::vector<RecordedCase> cases = load_recorded_cases();
  ASSERT_GT(cases.size(), 500U) << "the data file was not read completely";
  for (const RecordedCase& c : cases) {
    const auto decoded = decode_start_json(c.body);
    const std::string expected = c.accepted ? outcome(*c.accepted) : "refused: " + printable(c.error);
    const std::string actual = outcome(decoded);
    if (actual != expected) {
      ADD_FAILURE() << c.name << "\n  body:     " << printable(c.body).substr(0, 200) << "\n  expected: " << expected
                    << "\n  actual:   " << actual;
    }
  }
}

// No proper prefix of an accepted body (short of its trailing white space) is accepted: a body cut
// off anywhere must be refused, never decoded from what arrived.
TEST(DecodeStartJson, RefusesEveryTruncationOfAnAcceptedBody) {
  for (const RecordedCase& c : load_recorded_cases()) {
    if (!c.accepted || c.body.size() > 4096) continue;
    const std::size_t last = c.body.find_last_not_of(" \t\r\n");
    for (std::size_t length = 0; length <= last; ++length) {
      const auto decoded = decode_start_json(std::string_view(c.body).substr(0, length));
      if (std::holds_alternative<StartParams>(decoded)) {
        ADD_FAILURE() << c.name << " accepted when cut to " << length << " bytes";
        break;
      }
    }
  }
}

struct Row {
  const char* label;
  std::string_view body;
  const char* expected;  // the message, or "path|arg" for an accepted body
};

void check_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto decoded = decode_start_json(row.body);
    const std::string_view expected = row.expected;
    if (const auto* params = std::get_if<StartParams>(&decoded)) {
      EXPECT_EQ(params->path + "|" + params->arg, expected);
    } else {
      EXPECT_EQ(std::get<std::string>(decoded), expected);
    }
  }
}

TEST(DecodeStartJson, DocumentedEdgeCases) {
  using namespace std::string_view_literals;
  check_rows({
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"empty object", "{}", "missing field `path` at line 1 column 2"},
      {"path only", R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
      {"empty array", "[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
      {"integer path", R"({"path":1,"arg":"x"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {"text after the body", R"({"path":"a","arg":"b"} x)", "trailing characters at line 1 column 24"},
      {"repeated path, before its value", R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"},
      {"byte-order mark", "\xEF\xBB\xBF{\"path\":\"a\",\"arg\":\"b\"}", "expected value at line 1 column 1"},
      {"object with a nested unknown member", R"({"arg":"-d","path":"D:\\core.exe","extra":[1,{"y":null}]})",
       "D:\\core.exe|-d"},
      {"array form", R"(["D:\\core.exe","-d"])", "D:\\core.exe|-d"},
      {"three elements", R"(["a","b","c"])", "trailing characters at line 1 column 10"},
      {"trailing comma after two elements", R"(["a","b",])", "trailing comma at line 1 column 10"},
      {"names are case-sensitive", R"({"Path":"a","arg":"b"})", "missing field `path` at line 1 column 22"},
      {"null path", R"({"path":null,"arg":"b"})", "invalid type: null, expected a string at line 1 column 12"},
      // Beyond the documented list: points where a hand-written reader is easy to get wrong.
      {"repeated name right before the brace", "{\"arg\":\"a\",\"arg\" \n}", "duplicate field `arg` at line 2 column 1"},
      {"mismatched bracket deep in a skipped value", R"({"x":[[[{"a":[1}]]]})", "expected `,` or `]` at line 1 column 16"},
      {"skipped object closed by a bracket", R"({"x":{"a":1]})", "expected `,` or `}` at line 1 column 12"},
      {"NUL inside a decoded string", "{\"path\":\"a\0\"}"sv,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"other control characters described as \\u{..}", "\"\\u0001\x7F\xC2\x85\xC2\xA0\"",
       "invalid type: string \"\\u{1}\\u{7f}\\u{85}\xC2\xA0\", expected struct StartParams at line 1 column 13"},
  });
}

// The number that stands where a string belongs is described by kind: 64-bit integers as written,
// everything else as the nearest double in shortest form.
TEST(DecodeStartJson, DescribesNumbers) {
  struct NumberRow {
    const char* number;
    const char* description;
  };
  const std::array rows{
      NumberRow{"0", "integer `0`"},
      NumberRow{"-1", "integer `-1`"},
      NumberRow{"18446744073709551615", "integer `18446744073709551615`"},
      NumberRow{"18446744073709551616", "floating point `1.8446744073709552e19`"},
      NumberRow{"-9223372036854775808", "integer `-9223372036854775808`"},
      NumberRow{"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      NumberRow{"-0", "floating point `-0.0`"},
      NumberRow{"-0.0e5", "floating point `-0.0`"},
      NumberRow{"1e5", "floating point `100000.0`"},
      NumberRow{"123.456", "floating point `123.456`"},
      NumberRow{"1234567890123456e0", "floating point `1234567890123456.0`"},
      NumberRow{"12345678901234567e0", "floating point `1.2345678901234568e16`"},
      NumberRow{"0.5", "floating point `0.5`"},
      NumberRow{"0.000015", "floating point `0.000015`"},
      NumberRow{"0.0000015", "floating point `1.5e-6`"},
      NumberRow{"1e-7", "floating point `1e-7`"},
      NumberRow{"1.5e300", "floating point `1.5e300`"},
      NumberRow{"5e-324", "floating point `5e-324`"},
      NumberRow{"2e-324", "floating point `0.0`"},  // below half the smallest subnormal
      NumberRow{"-1e-400", "floating point `-0.0`"},
      NumberRow{"9007199254740993.0", "floating point `9007199254740992.0`"},  // ties to even
      NumberRow{"1e2147483647000", "number out of range"},
      NumberRow{"0e2147483648", "floating point `0.0`"},
      NumberRow{"1e-2147483648", "floating point `0.0`"},
      NumberRow{"1e309", "number out of range"},
  };
  for (const NumberRow& row : rows) {
    SCOPED_TRACE(row.number);
    const std::string body = std::string("[") + row.number + "]";
    const auto decoded = decode_start_json(body);
    ASSERT_TRUE(std::holds_alternative<std::string>(decoded));
    const std::string& message = std::get<std::string>(decoded);
    const std::string expected_start = std::string_view(row.description).starts_with("number")
                                           ? std::string(row.description)
                                           : "invalid type: " + std::string(row.description) + ", expected a string";
    EXPECT_EQ(message.substr(0, message.find(" at line ")), expected_start);
  }
}

// Skipped values carry no stack cost: nesting far past any fixed depth is decoded, and a wrong
// closing bracket at the bottom of it is still caught.
TEST(DecodeStartJson, SkipsDeepNestingIteratively) {
  constexpr std::size_t DEPTH = 100000;
  std::string nested;
  for (std::size_t i = 0; i < DEPTH; ++i) nested += (i % 3 == 0) ? "{\"k\":" : "[";
  std::string closing;
  for (std::size_t i = DEPTH; i-- > 0;) closing += (i % 3 == 0) ? "}" : "]";

  const auto accepted = decode_start_json("{\"x\":" + nested + "1" + closing + ",\"path\":\"p\",\"arg\":\"a\"}");
  ASSERT_TRUE(std::holds_alternative<StartParams>(accepted)) << std::get<std::string>(accepted).substr(0, 200);

  std::string wrong = closing;
  wrong[DEPTH / 2] = wrong[DEPTH / 2] == '}' ? ']' : '}';
  const auto refused = decode_start_json("{\"x\":" + nested + "1" + wrong + ",\"path\":\"p\",\"arg\":\"a\"}");
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_TRUE(std::get<std::string>(refused).starts_with("expected `,` or ")) << std::get<std::string>(refused);
}

// Skipped members are passed over, never built: with results short enough to stay in the strings'
// inline buffers, a body of 64 KiB of other members decodes without a single allocation.
TEST(DecodeStartJson, BuildsNothingButTheResult) {
  std::string body = R"({"before":[)";
  while (body.size() < 64 * 1024) {
    body += R"({"name":"item \"quoted\" \u00e9\ud83d\ude00","n":-1.25e-3,"big":1e400,"t":[true,false,null,[{}]]},)";
  }
  body += R"(0],"p\u0061th":"C:\\core.exe","arg":"-d","after":{"x":"y"}})";
  test::start_counting();
  const auto decoded = decode_start_json(body);
  const std::size_t allocations = test::counted();
  ASSERT_TRUE(std::holds_alternative<StartParams>(decoded)) << std::get<std::string>(decoded);
  EXPECT_EQ(std::get<StartParams>(decoded), (StartParams{"C:\\core.exe", "-d"}));
  EXPECT_EQ(allocations, 0U);
}

}  // namespace
}  // namespace norvale::hub
