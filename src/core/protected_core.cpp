/*
 * Turns the place and reason found by the platform's check into one escaped line, which is both
 * logged and returned to the caller as the refusal; no finding means no text.
 */
#include "core/protected_core.h"

#include <cstdio>

#include "build_config.h"
#include "core/log_store.h"
#include "core/utf8_lossy.h"

namespace norvale::hub {
namespace {

constexpr std::string_view REFUSAL_HEAD = "Refused to start a core that someone other than an administrator could change: ";
// ERROR_ACCESS_DENIED: what the platform would answer had it kept the caller from the file itself.
constexpr std::string_view REFUSAL_CODE = " (os error 5)";

void append_escaped(std::string& text, std::string_view bytes) {
  std::string scratch;
  // The view may point into `scratch`, which therefore lives outside the loop. Bytes from 0x80 up
  // belong to mended multi-byte characters and pass unchanged.
  for (const char c : to_valid_utf8(bytes, scratch)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Four characters plus the terminating null: a tab, byte 9, becomes \x09.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      text += escape;
    } else {
      text += c;
    }
  }
}

}  // namespace

std::string unprotected_core_text(const platform::UnprotectedPlace& place) {
  std::string text(REFUSAL_HEAD);
  text += '"';
  append_escaped(text, place.place);
  text += "\" ";
  append_escaped(text, place.reason);
  text += REFUSAL_CODE;
  return text;
}

std::optional<std::string> refuse_unprotected_core(platform::NativeHandle file) {
  if constexpr (!PROTECTED_CORE) {
    return std::nullopt;
  } else {
    auto place = platform::find_unprotected_place(file);
    if (!place) return std::nullopt;
    std::string text = unprotected_core_text(*place);
    append_log(text);
    return text;
  }
}

}  // namespace norvale::hub
