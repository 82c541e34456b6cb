/*
 * Pins, byte for byte, the one-line error text built from a Windows error code and its system
 * message. The first test joins two parts: platform::system_message looks the code up, and
 * format_dispatch_failure puts code and message into a fixed frame. The second takes the quoting
 * step, quote_message, alone, and the last gives the formatter a message with line breaks to show
 * that quoting also happens inside it. The tests share no state.
 */
#include "host/dispatch_failure.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/system_message.h"

namespace norvale::host {
namespace {

using namespace std::string_literals;

TEST(DispatchFailure, LineForEachDocumentedCode) {
  struct Row {
    const char* label;
    std::uint32_t code;
    std::string_view expected;
  };
  // The last code has no system text, so system_message itself supplies the wording, which then
  // goes through the same frame. kind stays Uncategorized in each row, whatever the code.
  const Row rows[] = {
      {"not started by the service manager", 1063,
       "Error: Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could not connect to "
       "the service controller.\" })\n"},
      {"already running", 1056,
       "Error: Winapi(Os { code: 1056, kind: Uncategorized, message: \"An instance of the service is already "
       "running.\" })\n"},
      {"invalid data", 13, "Error: Winapi(Os { code: 13, kind: Uncategorized, message: \"The data is invalid.\" })\n"},
      {"code without a system text", 4294967295,
       "Error: Winapi(Os { code: 4294967295, kind: Uncategorized, message: \"OS Error 4294967295 "
       "(FormatMessageW() returned error 317)\" })\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(format_dispatch_failure(row.code, platform::system_message(row.code)), row.expected);
  }
}

TEST(DispatchFailure, QuotesAndEscapesTheMessage) {
  struct Row {
    const char* label;
    std::string message;
    std::string_view expected;
  };
  // Expected texts are mostly raw literals, where \r is a backslash and a letter, while most
  // messages hold the real control bytes. A trailing CR LF is cut, but one between two lines comes
  // back as four visible characters. The s suffix keeps the NUL and what follows it, and the R"x(
  // delimiter is needed because the fallback text itself contains a parenthesis followed by a
  // quote.
  const Row rows[] = {
      {"plain text", "Access is denied.", R"("Access is denied.")"},
      {"empty", "", R"("")"},
      {"trailing CR LF and spaces cut", "The data is invalid.\r\n", R"("The data is invalid.")"},
      {"every trailing white space kind cut", "x \t\r\n\f \r\n", R"("x")"},
      {"leading white space kept", "  x", R"("  x")"},
      {"line break inside kept, escaped", "first line\r\nsecond line\r\n", R"("first line\r\nsecond line")"},
      {"quotes", "the \"quoted\" word", R"("the \"quoted\" word")"},
      {"backslashes", R"(C:\Windows\system32\)", R"("C:\\Windows\\system32\\")"},
      {"tab inside", "a\tb", R"("a\tb")"},
      {"NUL inside", "a\0b"s, R"("a\0b")"},
      {"other C0 controls", "\x01\x1b[0m\x1f", R"("\u{1}\u{1b}[0m\u{1f}")"},
      {"form feed inside is a control", "a\fb", R"("a\u{c}b")"},
      {"DEL", "a\x7f", R"("a\u{7f}")"},
      {"C1 controls", "a\xc2\x80\xc2\x9f", R"("a\u{80}\u{9f}")"},
      {"first printable beyond C1 unchanged", "\xc2\xa0!", "\"\xc2\xa0!\""},
      {"non-ASCII unchanged", "Zugriff verweigert \xe2\x80\x94 \xf0\x9f\x98\x80", "\"Zugriff verweigert \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"single quote unchanged", "it's", R"("it's")"},
      {"insert marker unchanged", "%1 is not a valid Win32 application.", R"("%1 is not a valid Win32 application.")"},
      {"invalid UTF-8 passes through", "a\xc2", "\"a\xc2\""},
      {"fallback text", "OS Error 5 (FormatMessageW() returned invalid UTF-16)",
       R"x("OS Error 5 (FormatMessageW() returned invalid UTF-16)")x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(quote_message(row.message), row.expected);
  }
}

TEST(DispatchFailure, MessageWithLineBreaksStaysOneLine) {
  const std::string line = format_dispatch_failure(1063, "Line one.\r\nLine \"two\" in C:\\dir\x01.\r\n");
  EXPECT_EQ(line,
            "Error: Winapi(Os { code: 1063, kind: Uncategorized, message: "
            R"("Line one.\r\nLine \"two\" in C:\\dir\u{1}.")"
            " })\n");
  // find gives the first match, so a result equal to the last index proves that no line break
  // comes earlier.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace norvale::host
