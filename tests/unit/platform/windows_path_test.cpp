#include "platform/windows_path.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

// Slashes of either kind, letter case and extensions must not get a refused form through, so the
// table repeats the same target in several spellings. The accepted rows mark the other side of
// each rule: console.exe and COM10 resemble device names but are ordinary files, and \.\server has
// a single leading separator, so it is a rooted path and not the device namespace.
TEST(IsLocalFilePath, RefusesRemoteDeviceAndPipeForms) {
  struct Row {
    const char* label;
    std::string_view path;
    // True means the form is accepted, not that such a file exists; the empty path is true as
    // well.
    bool local;
  };
  // A colon is accepted only directly after a drive letter. C:core.exe passes, C:core.exe:payload
  // fails on its second colon, and in C::$DATA the first colon belongs to the drive while the
  // second begins the stream. Reserved names are refused with an extension, trailing spaces or a
  // drive before them, because Windows can still resolve those to the device. The bytes C2 B9 are
  // a superscript one in UTF-8, which Windows accepts as the digit in COM1.
  const std::array rows{
      Row{"drive path", "C:\\cores\\core.exe", true},
      Row{"drive path, forward slashes", "c:/cores/core.exe", true},
      Row{"drive-relative", "C:core.exe", true},
      Row{"rooted on the current drive", "\\cores\\core.exe", true},
      Row{"relative", "cores\\core.exe", true},
      Row{"relative, dot-dot", "..\\core.exe", true},
      Row{"rooted dot, then a name", "\\.\\server\\core.exe", true},
      Row{"empty (fails to open like any missing file)", "", true},
      Row{"verbatim drive path", "\\\\?\\C:\\cores\\core.exe", true},
      Row{"verbatim drive path, forward slashes", "//?/C:/cores/core.exe", true},
      Row{"NT drive path", "\\??\\C:\\cores\\core.exe", true},
      Row{"a name that only starts like a device", "C:\\cores\\console.exe", true},
      Row{"COM followed by two digits", "C:\\cores\\COM10", true},

      Row{"UNC share", "\\\\server\\share\\core.exe", false},
      Row{"UNC share, forward slashes", "//server/share/core.exe", false},
      Row{"UNC share, mixed slashes", "\\/server\\share\\core.exe", false},
      Row{"UNC by IP address", "\\\\10.0.0.1\\c$\\core.exe", false},
      Row{"two separators only", "\\\\", false},
      Row{"verbatim UNC", "\\\\?\\UNC\\server\\share\\core.exe", false},
      Row{"verbatim UNC, forward slashes", "//?/UNC/server/share/core.exe", false},
      Row{"verbatim UNC, lower case", "\\\\?\\unc\\server\\share\\core.exe", false},
      Row{"NT UNC", "\\??\\UNC\\server\\share\\core.exe", false},
      Row{"named pipe", "\\\\.\\pipe\\service", false},
      Row{"named pipe, forward slashes", "//./pipe/service", false},
      Row{"named pipe, verbatim", "\\\\?\\pipe\\service", false},
      Row{"named pipe, NT name", "\\??\\pipe\\service", false},
      Row{"mailslot", "\\\\.\\mailslot\\box", false},
      Row{"drive path through the device namespace", "\\\\.\\C:\\cores\\core.exe", false},
      Row{"physical drive", "\\\\.\\PhysicalDrive0", false},
      Row{"the volume itself", "\\\\?\\C:", false},
      Row{"volume GUID path", "\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\core.exe", false},
      Row{"global root", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\core.exe", false},
      Row{"verbatim prefix alone", "\\\\?\\", false},
      Row{"NUL", "NUL", false},
      Row{"nul with an extension", "C:\\cores\\nul.exe", false},
      Row{"CON with trailing spaces", "C:\\cores\\CON  ", false},
      Row{"console input", "CONIN$", false},
      Row{"console output, lower case", "conout$", false},
      Row{"COM1", "C:\\cores\\com1", false},
      Row{"LPT9 with an extension", "lpt9.exe", false},
      Row{"COM superscript one", "C:\\cores\\COM\xC2\xB9", false},
      Row{"AUX with a stream name", "aux:stream", false},
      Row{"PRN after a drive", "C:prn", false},
      Row{"named stream", "C:\\cores\\core.exe:payload", false},
      Row{"the default data stream", "C:\\cores\\core.exe::$DATA", false},
      Row{"named stream with its type", "core.exe:payload:$DATA", false},
      Row{"stream of a drive-relative name", "C:core.exe:payload", false},
      Row{"stream of a folder on the way", "C:\\cores:payload\\core.exe", false},
      Row{"stream in a verbatim drive path", "\\\\?\\C:\\cores\\core.exe:payload", false},
      Row{"stream in an NT drive path", "\\??\\C:\\cores\\core.exe::$DATA", false},
      Row{"stream of the drive-relative current folder", "C::$DATA", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(is_local_file_path(row.path), row.local) << row.path;
  }
}

// In \\?\C:\cores\core.exe:payload the colon at index 5 belongs to the drive and the one at index
// 21 starts the stream name. UNC and volume GUID paths have no drive letter, so there a single
// colon is enough to make the answer true.
TEST(NamesAStream, OnlyTheColonAfterADriveLetterIsNoStream) {
  struct Row {
    const char* label;
    std::wstring_view final_path;
    bool stream;
  };
  const std::array rows{
      Row{"verbatim drive path", L"\\\\?\\C:\\cores\\core.exe", false},
      Row{"NT drive path", L"\\??\\C:\\cores\\core.exe", false},
      Row{"drive path", L"C:\\cores\\core.exe", false},
      Row{"verbatim UNC", L"\\\\?\\UNC\\server\\share\\core.exe", false},
      Row{"volume GUID path", L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\core.exe", false},
      Row{"verbatim drive path, named stream", L"\\\\?\\C:\\cores\\core.exe:payload", true},
      Row{"verbatim drive path, default stream", L"\\\\?\\C:\\cores\\core.exe::$DATA", true},
      Row{"verbatim UNC, named stream", L"\\\\?\\UNC\\server\\share\\core.exe:payload", true},
      Row{"volume GUID path, named stream", L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\core.exe:payload",
          true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(names_a_stream(row.final_path), row.stream);
  }
}

TEST(VerbatimName, KeepsTrailingDotsSpacesAndLengthReachingTheSameFile) {
  struct Row {
    const char* label;
    std::wstring_view name;
    std::wstring_view verbatim;
  };
  // 3 + 300 + 9 = 312 units, well beyond MAX_PATH (260). The rows hold views, so both strings need
  // to be named variables that outlive the table.
  const std::wstring long_name = L"C:\\" + std::wstring(300, L'a') + L"\\core.exe";
  const std::wstring long_verbatim = L"\\\\?\\" + long_name;
  const std::array rows{
      Row{"drive path", L"C:\\cores\\core.exe", L"\\\\?\\C:\\cores\\core.exe"},
      Row{"folder ending in a dot", L"C:\\trail.\\core.exe", L"\\\\?\\C:\\trail.\\core.exe"},
      Row{"file ending in a space", L"C:\\cores\\core.exe ", L"\\\\?\\C:\\cores\\core.exe "},
      Row{"longer than MAX_PATH", long_name, long_verbatim},
      Row{"share", L"\\\\server\\share\\core.exe", L"\\\\?\\UNC\\server\\share\\core.exe"},
      Row{"already verbatim", L"\\\\?\\C:\\cores\\core.exe", L"\\\\?\\C:\\cores\\core.exe"},
      Row{"verbatim UNC", L"\\\\?\\UNC\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      Row{"NT name", L"\\??\\C:\\cores\\core.exe", L"\\??\\C:\\cores\\core.exe"},
      Row{"device namespace", L"\\\\.\\C:\\cores\\core.exe", L"\\\\.\\C:\\cores\\core.exe"},
      Row{"forward slash", L"C:/cores/core.exe", L"C:/cores/core.exe"},
      Row{"relative", L"cores\\core.exe", L"cores\\core.exe"},
      Row{"drive-relative", L"C:core.exe", L"C:core.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(verbatim_name(row.name), row.verbatim);
  }
}

// The prefix has to stay wherever ordinary path parsing would change the meaning: trailing dots
// and spaces are stripped, nul.exe can become the device, a/b splits into two components and a
// doubled backslash collapses into one. A volume GUID path has no drive or share form to fall back
// on, so it is kept too.
TEST(LaunchNameFromFinalPath, DropsTheVerbatimPrefixOnlyWhereTheNameStillReachesTheSameFile) {
  struct Row {
    const char* label;
    std::wstring_view final_path;
    std::wstring_view name;
  };
  const std::wstring long_tail(250, L'a');
  const std::wstring long_final = L"\\\\?\\C:\\" + long_tail + L"\\b.exe";  // 259 units once dropped
  const std::wstring longer_final = L"\\\\?\\C:\\" + long_tail + L"\\bc.exe";  // 260 units
  const std::array rows{
      Row{"drive path", L"\\\\?\\C:\\cores\\core.exe", L"C:\\cores\\core.exe"},
      Row{"UNC path", L"\\\\?\\UNC\\server\\share\\core.exe", L"\\\\server\\share\\core.exe"},
      Row{"just under MAX_PATH", long_final, std::wstring_view(long_final).substr(4)},
      Row{"MAX_PATH long", longer_final, longer_final},
      Row{"component ending in a dot", L"\\\\?\\C:\\cores.\\core.exe", L"\\\\?\\C:\\cores.\\core.exe"},
      Row{"file name ending in a space", L"\\\\?\\C:\\cores\\core.exe ", L"\\\\?\\C:\\cores\\core.exe "},
      Row{"reserved name", L"\\\\?\\C:\\cores\\nul.exe", L"\\\\?\\C:\\cores\\nul.exe"},
      Row{"reserved name on a share", L"\\\\?\\UNC\\server\\share\\con", L"\\\\?\\UNC\\server\\share\\con"},
      Row{"forward slash is part of a verbatim name", L"\\\\?\\C:\\a/b\\core.exe", L"\\\\?\\C:\\a/b\\core.exe"},
      Row{"empty component", L"\\\\?\\C:\\cores\\\\core.exe", L"\\\\?\\C:\\cores\\\\core.exe"},
      Row{"volume GUID form stays", L"\\\\?\\Volume{0}\\core.exe", L"\\\\?\\Volume{0}\\core.exe"},
      Row{"no prefix", L"C:\\cores\\core.exe", L"C:\\cores\\core.exe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(launch_name_from_final_path(row.final_path), row.name);
  }
}

}  // namespace
}  // namespace norvale::platform
