/*
 * Tests two ways of handling text that may not be valid UTF-8. One replaces invalid bytes and must
 * hand valid input back uncopied; the other picks a cut position within a byte limit without
 * dividing a character. Both depend on telling a sequence that is merely incomplete from one that
 * can no longer become valid, and the tables concentrate on that border.
 */
#include "core/utf8_lossy.h"

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace norvale::hub {
namespace {

// U+FFFD in UTF-8. Being a macro, it joins with neighbouring literals, which also ends a hex
// escape before a letter such as "a" that would otherwise be read as another hex digit.
#define R "\xEF\xBF\xBD"

TEST(ToValidUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Row {
    const char* label;
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence was still valid. E2 82 is a proper
  // beginning and gives one; in ED A0 80 the second byte already cannot follow ED, so each of the
  // three bytes gets its own.
  const std::array rows{
      Row{"empty", "", ""},
      Row{"ascii", "plain text", "plain text"},
      Row{"two, three and four byte sequences", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      Row{"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      Row{"two invalid bytes are two replacements", "bad \xFF\xFE", "bad " R R},
      Row{"surrogate: each byte stands alone", "\xED\xA0\x80", R R R},
      Row{"truncated three-byte sequence is one", "\xE2\x82", R},
      Row{"truncated sequence before ascii keeps the ascii", "\xE2\x82" "a", R "a"},
      Row{"truncated sequence before another lead", "\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},
      Row{"lone continuation byte", "a\x80z", "a" R "z"},
      Row{"overlong two-byte form", "\xC0\xAF", R R},
      Row{"overlong three-byte form", "\xE0\x80\xAF", R R R},
      Row{"overlong four-byte form", "\xF0\x80\x80\xAF", R R R R},
      Row{"above U+10FFFF", "\xF4\x90\x80\x80", R R R R},
      Row{"lead F5 is never valid", "\xF5\x80", R R},
      Row{"truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x" R},
      Row{"valid text on both sides", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" R "\xC3\xA9"},
      Row{"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string scratch;
    EXPECT_EQ(to_valid_utf8(row.in, scratch), row.out);
  }
}

TEST(ToValidUtf8, ValidInputIsReturnedWithoutCopying) {
  const std::string in = "ok \xE2\x82\xAC";
  std::string scratch;
  // Equal content would not rule out a copy; the same data address does.
  EXPECT_EQ(to_valid_utf8(in, scratch).data(), in.data());
  EXPECT_TRUE(scratch.empty());
}

TEST(Utf8Cut, NeverSplitsASequenceThatCouldStillBeWellFormed) {
  struct Row {
    const char* label;
    std::string bytes;
    // The number of leading bytes to keep. With "abcdef" and a three-byte character, a cut at 8
    // would fall after its second byte, so it moves back to 6. Sequences that are already invalid
    // have nothing to protect and stay cut at 8.
    std::size_t cut;
  };
  // The limit is 8 in every row.
  const std::array rows{
      Row{"ascii", "abcdefghij", 8},
      Row{"two-byte sequence across", "abcdefg\xC3\xA9", 7},
      Row{"two-byte sequence ending at the limit", "abcdef\xC3\xA9z", 8},
      Row{"three-byte sequence, one byte before", "abcdefg\xE2\x82\xAC", 7},
      Row{"three-byte sequence, two bytes before", "abcdef\xE2\x82\xAC", 6},
      Row{"four-byte sequence, three bytes before", "abcde\xF0\x9F\x98\x80", 5},
      Row{"four-byte sequence ending at the limit", "abcd\xF0\x9F\x98\x80z", 8},
      Row{"continuation bytes without a lead", "abcde\x80\x80\x80\x80", 8},
      Row{"invalid lead", "abcdefg\xFF\x80", 8},
      Row{"broken sequence is not kept whole", "abcdef\xE2(\xAC", 8},
      Row{"surrogate lead pair is invalid already", "abcdef\xED\xA0\x80", 8},
      Row{"overlong lead C0", "abcdefg\xC0\xAF", 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(utf8_cut(row.bytes, 8), row.cut);
  }
}

}  // namespace
}  // namespace norvale::hub
