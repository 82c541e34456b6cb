// Feeds arbitrary bytes to the start body decoder. Besides not crashing, it checks:
// - a refusal's " at line L column C" names a position inside the input;
// - an accepted body re-encoded (array form, and object form with every non-ASCII character as a
//   "\u" escape, members reversed and an extra member to skip) decodes to the same StartParams,
//   and appending white space keeps it accepted while appending a letter refuses it;
// - when the input is UTF-8, its two halves written as a JSON body round-trip unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "api/start_json.h"

namespace {

using norvale::hub::decode_start_json;
using norvale::hub::StartParams;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& code) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char lead = b(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4) return 0;
  code = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if (!cont(k)) return 0;
    code = (code << 6) | (b(k) & 0x3F);
  }
  const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < minimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_utf8(std::string_view s) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i, code);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_u_escape(std::string& out, std::uint32_t unit) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(unit));
  out += buffer;
}

// A JSON string for UTF-8 `text`; with `ascii_only`, everything above U+007F becomes "\u" escapes.
std::string quoted(std::string_view text, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t n = utf8_sequence(text, i, code);
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20) {
      append_u_escape(out, code);
    } else if (ascii_only && code >= 0x10000) {
      append_u_escape(out, 0xD800 + ((code - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((code - 0x10000) & 0x3FF));
    } else if (ascii_only && code >= 0x80) {
      append_u_escape(out, code);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

void expect_decodes_to(const std::string& body, const StartParams& expected) {
  const auto decoded = decode_start_json(body);
  if (const auto* message = std::get_if<std::string>(&decoded)) fail(message->c_str(), body);
  if (std::get<StartParams>(decoded) != expected) fail("round trip changed the value", body);
}

void check_position(std::string_view input, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) fail("message without position", message);
  unsigned long line = 0;
  unsigned long column = 0;
  if (std::sscanf(message.c_str() + at, " at line %lu column %lu", &line, &column) != 2 || line == 0) {
    fail("unreadable position", message);
  }
  std::size_t line_start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    const std::size_t newline = input.find('\n', line_start);
    if (newline == std::string_view::npos) fail("line beyond the input", message);
    line_start = newline + 1;
  }
  const std::size_t offset = line_start + column;
  if (offset > input.size()) fail("column beyond the input", message);
  if (input.substr(line_start, column).find('\n') != std::string_view::npos) fail("column crosses a line", message);
}

void check_accepted(const StartParams& params) {
  if (!is_utf8(params.path) || !is_utf8(params.arg)) fail("accepted text is not UTF-8", params.path + "|" + params.arg);
  expect_decodes_to("[" + quoted(params.path, false) + "," + quoted(params.arg, false) + "]", params);
  const std::string object = "{\"arg\":" + quoted(params.arg, true) + ",\"skip\":[{\"\":[]}]," +
                             "\"path\":" + quoted(params.path, true) + "}";
  expect_decodes_to(object, params);
  expect_decodes_to(object + " \r\n\t", params);
  if (std::holds_alternative<StartParams>(decode_start_json(object + "x"))) fail("text after the body accepted", object);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_start_json(input);
  if (const auto* params = std::get_if<StartParams>(&decoded)) {
    check_accepted(*params);
  } else {
    check_position(input, std::get<std::string>(decoded));
  }

  if (is_utf8(input)) {
    // Split on a character boundary near the middle.
    std::size_t half = size / 2;
    while (half < size && (static_cast<unsigned char>(input[half]) & 0xC0) == 0x80) ++half;
    const StartParams params{std::string(input.substr(0, half)), std::string(input.substr(half))};
    expect_decodes_to("[" + quoted(params.path, false) + "," + quoted(params.arg, true) + "]", params);
  }
  return 0;
}
