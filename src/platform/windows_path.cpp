#include "platform/windows_path.h"

#include <cstddef>

namespace norvale::platform {
namespace {

template <class Char>
bool is_separator(Char c) {
  return c == Char('\\') || c == Char('/');
}

template <class Char>
Char ascii_upper(Char c) {
  return c >= Char('a') && c <= Char('z') ? Char(c - Char('a') + Char('A')) : c;
}

template <class Char>
bool equals_ascii_ignoring_case(std::basic_string_view<Char> text, std::string_view ascii) {
  if (text.size() != ascii.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != Char(ascii_upper(ascii[i]))) return false;
  }
  return true;
}

template <class Char>
bool is_drive_letter(Char c) {
  const Char upper = ascii_upper(c);
  return upper >= Char('A') && upper <= Char('Z');
}

// "X:" followed by a separator: a path from the root of a drive.
template <class Char>
bool starts_with_drive_root(std::basic_string_view<Char> text) {
  return text.size() >= 3 && is_drive_letter(text[0]) && text[1] == Char(':') && is_separator(text[2]);
}

// "¹", "²" or "³": COM and LPT take them as well as the digits.
template <class Char>
bool is_superscript_digit(std::basic_string_view<Char> text) {
  if constexpr (sizeof(Char) == 1) {
    return text == "\xC2\xB9" || text == "\xC2\xB2" || text == "\xC2\xB3";
  } else {
    return text.size() == 1 && (text[0] == Char(0xB9) || text[0] == Char(0xB2) || text[0] == Char(0xB3));
  }
}

// A file name component that Win32 turns into a device. Before Windows 11 an extension or a stream
// name did not change that ("nul.txt" is the null device there), and trailing spaces never do.
template <class Char>
bool is_reserved_device_name(std::basic_string_view<Char> component) {
  std::size_t end = 0;
  while (end < component.size() && component[end] != Char('.') && component[end] != Char(':')) ++end;
  std::basic_string_view<Char> base = component.substr(0, end);
  while (!base.empty() && base.back() == Char(' ')) base.remove_suffix(1);
  for (const std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ascii_ignoring_case(base, name)) return true;
  }
  if (base.size() < 4) return false;
  const auto head = base.substr(0, 3);
  if (!equals_ascii_ignoring_case(head, "COM") && !equals_ascii_ignoring_case(head, "LPT")) return false;
  const auto tail = base.substr(3);
  return (tail.size() == 1 && tail[0] >= Char('0') && tail[0] <= Char('9')) || is_superscript_digit(tail);
}

// Whether a colon follows the drive part: Win32 reads "name:stream" and "name::$DATA" as an alternate
// data stream of "name" (or the named stream type of its default stream), and every stream of a file
// has the file's id, so comparing ids could not tell them apart. No file name may hold a colon, so
// any colon other than the one after a drive letter names a stream.
template <class Char>
bool names_stream(std::basic_string_view<Char> path) {
  // "\\?\" and "\??\" (either slash for the first form) come before a drive letter like any
  // other text; neither holds a colon of its own.
  if (path.size() >= 4 && is_separator(path[0]) && (is_separator(path[1]) || path[1] == Char('?')) &&
      path[2] == Char('?') && is_separator(path[3])) {
    path.remove_prefix(4);
  }
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == Char(':')) path.remove_prefix(2);
  return path.find(Char(':')) != std::basic_string_view<Char>::npos;
}

template <class Char>
std::basic_string_view<Char> last_component(std::basic_string_view<Char> path) {
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  // "C:name" names "name" on drive C.
  if (start == 0 && path.size() >= 2 && is_drive_letter(path[0]) && path[1] == Char(':')) start = 2;
  return path.substr(start);
}

}  // namespace

bool is_local_file_path(std::string_view path) {
  const bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  if (two_separators) {
    // "\\?\" and "\\.\" open the device namespace; anything else after two separators is a server.
    const bool device_namespace = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && is_separator(path[3]);
    if (!device_namespace || path[2] != '?' || !starts_with_drive_root(path.substr(4))) return false;
  } else if (path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' && is_separator(path[3])) {
    if (!starts_with_drive_root(path.substr(4))) return false;
  }
  return !is_reserved_device_name(last_component(path)) && !names_stream(path);
}

bool names_a_stream(std::wstring_view path) { return names_stream(path); }

std::wstring verbatim_name(std::wstring_view name) {
  constexpr std::wstring_view VERBATIM = L"\\\\?\\";
  // Inside the verbatim form a forward slash is part of a name, so a name holding one cannot be
  // carried over; neither can a relative name, which only the current directory completes.
  if (name.find(L'/') != std::wstring_view::npos) return std::wstring(name);
  if (starts_with_drive_root(name)) return std::wstring(VERBATIM) + std::wstring(name);
  if (name.size() > 2 && name[0] == L'\\' && name[1] == L'\\' && name[2] != L'?' && name[2] != L'.') {
    return std::wstring(VERBATIM) + L"UNC\\" + std::wstring(name.substr(2));
  }
  return std::wstring(name);
}

std::wstring launch_name_from_final_path(std::wstring_view final_path) {
  constexpr std::size_t MAX_PATH_UNITS = 260;  // MAX_PATH, the terminating NUL included
  constexpr std::wstring_view VERBATIM = L"\\\\?\\";
  constexpr std::wstring_view VERBATIM_UNC = L"\\\\?\\UNC\\";
  std::wstring name;
  std::size_t components_from = 0;  // where the part to check starts in `name`
  if (final_path.substr(0, VERBATIM_UNC.size()) == VERBATIM_UNC) {
    name = L"\\\\";
    name += final_path.substr(VERBATIM_UNC.size());
    components_from = 2;
  } else if (final_path.substr(0, VERBATIM.size()) == VERBATIM &&
             starts_with_drive_root(final_path.substr(VERBATIM.size()))) {
    name = final_path.substr(VERBATIM.size());
    components_from = 3;
  } else {
    return std::wstring(final_path);
  }
  if (name.size() >= MAX_PATH_UNITS) return std::wstring(final_path);
  // Inside "\\?\" a forward slash is no separator and nothing is stripped; outside it, both are.
  std::wstring_view rest = std::wstring_view(name).substr(components_from);
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(L"\\/");
    if (end != std::wstring_view::npos && rest[end] == L'/') return std::wstring(final_path);
    const std::wstring_view component = rest.substr(0, end);
    if (component.empty() || component.back() == L'.' || component.back() == L' ' ||
        is_reserved_device_name(component)) {
      return std::wstring(final_path);
    }
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return name;
}

}  // namespace norvale::platform
