#pragma once

// The subset of SDDL that the DACL tables are written in, read into the parsed form that
// first_unprotected_object judges, so that the tables run on Linux too. The Windows build checks each
// table row against the system's own reading of the same string (windows_dacl_win32_test.cpp).
// Supported: O:, G: (skipped), D: with P/AI/AR flags or NO_ACCESS_CONTROL, entries
// (type;flags;rights;;;sid) with types A, D, XA, flags OI CI NP IO ID, rights as 0x hex or the file and
// generic two-letter codes, and SIDs as S-1-... or the aliases below. Anything else fails the test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows_dacl.h"

namespace norvale::test {

inline std::string sddl_sid(std::string_view text) {
  static const std::map<std::string_view, std::string_view> ALIASES{
      {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"AU", "S-1-5-11"},
      {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
      {"IU", "S-1-5-4"},      {"AC", "S-1-15-2-1"},   {"PU", "S-1-5-32-547"}, {"LS", "S-1-5-19"},
  };
  if (text.starts_with("S-")) return std::string(text);
  const auto found = ALIASES.find(text);
  return found == ALIASES.end() ? std::string() : std::string(found->second);
}

inline std::optional<std::uint32_t> sddl_rights(std::string_view text) {
  if (text.starts_with("0x")) return static_cast<std::uint32_t>(std::stoul(std::string(text.substr(2)), nullptr, 16));
  static const std::map<std::string_view, std::uint32_t> CODES{
      {"GA", 0x10000000}, {"GX", 0x20000000}, {"GW", 0x40000000}, {"GR", 0x80000000}, {"FA", 0x001F01FF},
      {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0}, {"SD", 0x00010000}, {"RC", 0x00020000},
      {"WD", 0x00040000}, {"WO", 0x00080000}, {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004},
      {"SW", 0x00000008}, {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
      {"CR", 0x00000100},
  };
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto found = CODES.find(text.substr(i, 2));
    if (found == CODES.end()) return std::nullopt;
    mask |= found->second;
  }
  return mask;
}

inline std::optional<std::uint8_t> sddl_ace_flags(std::string_view text) {
  static const std::map<std::string_view, std::uint8_t> FLAGS{
      {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10}};
  std::uint8_t flags = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto found = FLAGS.find(text.substr(i, 2));
    if (found == FLAGS.end()) return std::nullopt;
    flags = static_cast<std::uint8_t>(flags | found->second);
  }
  return flags;
}

// nullopt for a string outside the subset.
inline std::optional<platform::ObjectSecurity> parse_sddl(std::string_view sddl) {
  platform::ObjectSecurity security;
  while (!sddl.empty()) {
    if (sddl.size() < 2 || sddl[1] != ':') return std::nullopt;
    const char part = sddl[0];
    sddl.remove_prefix(2);
    if (part == 'O' || part == 'G') {
      const std::size_t end = sddl.find_first_of(":(");
      // The next part starts one character before its colon.
      const std::size_t length = end == std::string_view::npos ? sddl.size() : end - 1;
      const std::string sid = sddl_sid(sddl.substr(0, length));
      if (sid.empty()) return std::nullopt;
      if (part == 'O') security.owner = sid;
      sddl.remove_prefix(length);
    } else if (part == 'D') {
      if (sddl.starts_with("NO_ACCESS_CONTROL")) {
        sddl.remove_prefix(17);
        continue;
      }
      security.has_dacl = true;
      while (!sddl.empty() && sddl.front() != '(') {
        if (sddl.starts_with("AI") || sddl.starts_with("AR")) sddl.remove_prefix(2);
        else if (sddl.front() == 'P') sddl.remove_prefix(1);
        else return std::nullopt;
      }
      while (!sddl.empty() && sddl.front() == '(') {
        const std::size_t close = sddl.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view fields[6];
        std::string_view ace = sddl.substr(1, close - 1);
        for (int i = 0; i < 6; ++i) {
          const std::size_t semicolon = ace.find(';');
          fields[i] = ace.substr(0, semicolon);
          ace = semicolon == std::string_view::npos ? std::string_view() : ace.substr(semicolon + 1);
        }
        platform::AceEntry entry;
        if (fields[0] == "A") entry.type = 0x0;
        else if (fields[0] == "D") entry.type = 0x1;
        else if (fields[0] == "XA") entry.type = 0x9;
        else return std::nullopt;
        const auto flags = sddl_ace_flags(fields[1]);
        const auto rights = sddl_rights(fields[2]);
        entry.sid = sddl_sid(fields[5]);
        if (!flags || !rights || entry.sid.empty()) return std::nullopt;
        entry.flags = *flags;
        entry.mask = *rights;
        security.dacl.push_back(entry);
        sddl.remove_prefix(close + 1);
      }
    } else {
      return std::nullopt;
    }
  }
  return security;
}

}  // namespace norvale::test
