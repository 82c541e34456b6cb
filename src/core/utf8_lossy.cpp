#include "core/utf8_lossy.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvale::hub {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `at`, or 0 with `consumed` set to how many bytes form the
// maximal invalid subpart (at least 1). Ranges as in the Unicode table of well-formed byte sequences.
std::size_t sequence_at(std::string_view bytes, std::size_t at, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;  // overlong
    if (lead == 0xED) upper = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;  // overlong
    if (lead == 0xF4) upper = 0x8F;  // above U+10FFFF
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t next = at + 1;
  for (std::size_t k = 0; k < need; ++k, ++next) {
    if (next >= bytes.size() || byte(next) < lower || byte(next) > upper) {
      consumed = next - at;  // the byte that broke the sequence starts the next attempt
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

std::string_view to_valid_utf8(std::string_view bytes, std::string& scratch) {
  std::size_t at = 0;
  std::size_t consumed = 0;
  // Most lines are valid, and most of those ASCII: check before copying anything, eight bytes at a
  // time while no byte has its high bit set.
  while (at + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if ((word & 0x8080808080808080U) != 0) break;
    at += 8;
  }
  while (at < bytes.size()) {
    const std::size_t length = sequence_at(bytes, at, consumed);
    if (length == 0) break;
    at += length;
  }
  if (at == bytes.size()) return bytes;

  scratch.assign(bytes.substr(0, at));
  while (at < bytes.size()) {
    const std::size_t length = sequence_at(bytes, at, consumed);
    if (length == 0) {
      scratch += REPLACEMENT;
      at += consumed;
    } else {
      scratch += bytes.substr(at, length);
      at += length;
    }
  }
  return scratch;
}

std::size_t utf8_cut(std::string_view bytes, std::size_t limit) {
  const std::string_view head = bytes.substr(0, limit);
  // A sequence is at most four bytes long, so only a lead byte among the last three can reach past.
  for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
    const std::size_t at = head.size() - back;
    const auto byte = static_cast<std::uint8_t>(head[at]);
    if (byte >= 0x80 && byte <= 0xBF) continue;  // a continuation byte: its lead is further back
    std::size_t consumed = 0;
    // Well formed up to the end of `head` but unfinished: the sequence must go whole to the next part.
    if (byte >= 0xC2 && byte <= 0xF4 && sequence_at(head, at, consumed) == 0 && consumed == back) return at;
    return limit;
  }
  return limit;
}

}  // namespace norvale::hub
