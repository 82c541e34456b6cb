/*
 * Checks the encoding of a command line from two sides. Fixed tables pin the exact text produced
 * for single arguments and for a path with its argument. A randomized test then encodes short
 * strings of awkward characters and parses the result with a local model of the Windows splitter,
 * expecting the original back. The tables show where quotes and backslashes go, and the round trip
 * shows that a reader following those rules recovers each argument.
 */
#include "core/command_line.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

TEST(EncodeCommandLineArg, FollowsTheQuotingRules) {
  struct Row {
    const char* label;
    std::string arg;
    std::string encoded;
  };
  const std::array rows{
      Row{"empty is two quotes", "", R"("")"},
      Row{"plain stands bare", "plain", "plain"},
      Row{"space encloses", "a b", R"("a b")"},
      Row{"tab encloses", "a\tb", "\"a\tb\""},
      Row{"other white space does not enclose", "a\nb\vc", "a\nb\vc"},
      Row{"quote in a bare arg is escaped", R"(say"hi")", R"(say\"hi\")"},
      Row{"quote in an enclosed arg is escaped", R"(say "hi")", R"("say \"hi\"")"},
      Row{"backslashes before a quote: 2n+1", R"(a\\"b)", R"(a\\\\\"b)"},
      Row{"backslashes not before a quote stay", R"(C:\dir\file)", R"(C:\dir\file)"},
      Row{"trailing backslash of a bare arg stays single", R"(dir\)", R"(dir\)"},
      Row{"trailing backslash of an enclosed arg is doubled", R"(my dir\)", R"("my dir\\")"},
      Row{"trailing run of an enclosed arg is doubled", R"(a b\\\)", R"("a b\\\\\\")"},
      Row{"inner run in an enclosed arg stays", R"(a\\ b)", R"("a\\ b")"},
      Row{"lone quote", R"(")", R"(\")"},
      Row{"lone backslash", R"(\)", R"(\)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(encode_command_line_arg(row.arg), row.encoded);
  }
}

TEST(BuildCommandLine, QuotesThePathAsItIs) {
  // The path is always enclosed, even without a blank in it, and its backslashes are not doubled;
  // only the second value goes through the argument rules.
  EXPECT_EQ(build_command_line(R"(C:\Program Files\core.exe)", "x y"), R"("C:\Program Files\core.exe" "x y")");
  EXPECT_EQ(build_command_line("/opt/core", ""), R"("/opt/core" "")");
}

// How CommandLineToArgvW reads the arguments after the program name (the rules since 2008).
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Checked after the blanks are skipped, so trailing blanks add no argument, while a bare ""
    // still enters the loop below and yields an empty one.
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Half the run before a quote is kept, and an odd one left over makes the quote literal.
        // Five backslashes and a quote give two backslashes and a quote; two and a quote give one
        // backslash, and the quote switches quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, '\\');
        // The run may have ended at the end of the line or at a blank. An unquoted blank must stay
        // unread here, so that the loop condition sees it and ends the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

// Every arg made of the awkward characters comes back as exactly one, unchanged argument.
TEST(EncodeCommandLineArg, RoundTripsThroughTheWindowsSplitter) {
  const std::string alphabet = "a \t\"\\";
  // The fixed seed repeats the same 20000 arguments of 0 to 8 characters in each run, so a failure
  // can be reproduced.
  std::mt19937 random(12345);
  for (int n = 0; n < 20000; ++n) {
    std::string arg;
    const std::size_t length = random() % 9;
    for (std::size_t k = 0; k < length; ++k) arg += alphabet[random() % alphabet.size()];
    const auto args = split_like_windows(encode_command_line_arg(arg));
    ASSERT_EQ(args.size(), 1u) << "arg [" << arg << "] encoded [" << encode_command_line_arg(arg) << "]";
    ASSERT_EQ(args[0], arg) << "encoded [" << encode_command_line_arg(arg) << "]";
  }
}

}  // namespace
}  // namespace norvale::hub
