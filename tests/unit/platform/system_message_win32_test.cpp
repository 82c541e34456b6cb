#include "platform/system_message.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace norvale::platform {
namespace {

bool ends_in_white_space(const std::string& text) {
  return !text.empty() && std::string(" \t\r\n\f").find(text.back()) != std::string::npos;
}

// The texts themselves are the system's (and Wine's differ from Windows'), so these check what this
// code does to them: it asks the system table, keeps the text on one piece and cuts the line end off.
TEST(SystemMessage, SystemTextsComeWithoutTrailingLineEnd) {
  struct Row {
    const char* label;
    std::uint32_t code;
  };
  const std::array rows{
      Row{"file not found", 2},
      Row{"bad exe format (has a %1 insert)", 193},
      Row{"not started by the service control manager", 1063},
      Row{"access denied", 5},
  };
  // Windows Sockets codes (10048 and the like) are left out: Wine's message table has no texts for
  // them, where Windows has; Wine gives the "OS Error" fallback for those.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string text = system_message(row.code);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(ends_in_white_space(text)) << '"' << text << '"';
    EXPECT_EQ(text.rfind("OS Error ", 0), std::string::npos) << text;
  }
}

TEST(SystemMessage, KeepsInsertMarkers) {
  // FORMAT_MESSAGE_IGNORE_INSERTS: without it the call would fail or substitute garbage for %1.
  EXPECT_NE(system_message(193).find("%1"), std::string::npos) << system_message(193);
}

TEST(SystemMessage, CodeWithoutTextNamesFormatMessageFailure) {
  constexpr std::uint32_t NO_SUCH_CODE = 0x2000FFFF;  // customer bit set: never in the system table
  SetLastError(0);
  const std::string expected_error = [] {
    wchar_t probe[16];
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, NO_SUCH_CODE, 0, probe, 16,
                   nullptr);
    return std::to_string(GetLastError());
  }();
  EXPECT_NE(expected_error, "0");
  EXPECT_EQ(system_message(NO_SUCH_CODE),
            "OS Error " + std::to_string(NO_SUCH_CODE) + " (FormatMessageW() returned error " + expected_error + ")");
}

TEST(OsErrorText, AppendsTheCode) {
  EXPECT_EQ(os_error_text(10048), system_message(10048) + " (os error 10048)");
}

}  // namespace
}  // namespace norvale::platform
