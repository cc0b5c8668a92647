#include "support/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(StringsFirstChar, FindsWordsBetweenRunsOfSeparators) {
  const char text[] = "  1:2/3  4:5/6";
  EXPECT_EQ(FIRSTCHAR(text, " ", 1), text + 2);
  EXPECT_EQ(FIRSTCHAR(text, " ", 2), text + 9);
  EXPECT_EQ(FIRSTCHAR(text, " ", 3), nullptr);
  EXPECT_EQ(FIRSTCHAR(text, " ", 0), nullptr);
}

TEST(StringsFirstChar, OddTextsGiveNull) {
  EXPECT_EQ(FIRSTCHAR("", " ", 1), nullptr);
  EXPECT_EQ(FIRSTCHAR(nullptr, " ", 1), nullptr);
  EXPECT_EQ(FIRSTCHAR("   ", " ", 1), nullptr);
  // A separator at the very end starts no word.
  EXPECT_EQ(FIRSTCHAR("ab ", " ", 2), nullptr);
  const char several[] = "a,;b";
  EXPECT_EQ(FIRSTCHAR(several, ",;", 2), several + 3);
  // The terminator is never a separator.
  const char one[] = "abc";
  EXPECT_EQ(FIRSTCHAR(one, "", 1), one);
  EXPECT_EQ(FIRSTCHAR(one, "", 2), nullptr);
}

std::vector<sword> Sorted(std::vector<sword> v) {
  QKSORT(v.data(), static_cast<word>(v.size()));
  return v;
}

TEST(StringsQkSort, SortsSignedAscending) {
  EXPECT_EQ(Sorted({5, -1, 3, 3, 0}), (std::vector<sword>{-1, 0, 3, 3, 5}));
  EXPECT_EQ(Sorted({static_cast<sword>(0x8000), 1, static_cast<sword>(0xFFFF), 0}),
            (std::vector<sword>{-32768, -1, 0, 1}));
  EXPECT_EQ(Sorted({2, 1}), (std::vector<sword>{1, 2}));
  sword one = 9;
  QKSORT(&one, 1);
  EXPECT_EQ(one, 9);
  QKSORT(nullptr, 0);
}

TEST(StringsQkSort, LargeAndDegenerateInputs) {
  std::vector<sword> v;
  for (int i = 0; i < 65535; ++i) v.push_back(static_cast<sword>(i % 7 == 0 ? 5 : 65535 - i));
  std::vector<sword> expect = v;
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(Sorted(v), expect);
  std::vector<sword> same(20000, 4);  // every element equals the pivot
  EXPECT_EQ(Sorted(same), same);
}

TEST(StringsStriStr, CaseBlindAndSingleByteOnly) {
  const char ctrl[] = "\x01MSGID: 1:1/1 x\x01INTL 1:2/3 4:5/6";
  EXPECT_EQ(STRISTR(ctrl, "intl"), std::strchr(ctrl + 1, '\x01') + 1);
  EXPECT_EQ(STRISTR("", "intl"), nullptr);
  EXPECT_EQ(STRISTR(nullptr, "intl"), nullptr);
  EXPECT_EQ(STRISTR("abc", "abcd"), nullptr);
  // Empty needle: no match.
  EXPECT_EQ(STRISTR("abc", ""), nullptr);
  // A double-byte character never matches, not even itself.
  EXPECT_EQ(STRISTR("x\x81\x41y", "\x81\x41"), nullptr);
  const char mixed[] =
      "\x81\x41"
      "ab";
  EXPECT_EQ(STRISTR(mixed, "AB"), mixed + 2);
  // 0x81 followed by a byte outside the trail ranges is two single bytes.
  const char lone[] = "\x81!";
  EXPECT_EQ(STRISTR(lone, "\x81!"), lone);
}

TEST(StringsStriStr, DoesNotBackUpAfterPartialMatch) {
  // The partial "a" fails at the second 'a', which is tried again.
  const char t1[] = "aab";
  EXPECT_EQ(STRISTR(t1, "ab"), t1 + 1);
  // "aaab" for "aab": match "aa", fail at third 'a', restart there: "ab"
  // does not complete "aab", so there is no match.
  EXPECT_EQ(STRISTR("aaab", "aab"), nullptr);
  EXPECT_EQ(STRISTR("ababac", "abac"), nullptr);
}

TEST(StringsStrOCpy, CopiesOverlappingAndReturnsSource) {
  char buf[] = "abcdef";
  EXPECT_EQ(STROCPY(buf + 1, buf + 3), buf + 3);
  EXPECT_STREQ(buf, "adef");
  char up[16] = "abc";
  STROCPY(up + 2, up);
  EXPECT_STREQ(up, "ababc");
}

TEST(StringsTrailing, OneCharacterAtMost) {
  char path[32] = "/mail/net\\";
  EXPECT_STREQ(STRIP_TRAILING(path, '\\'), "/mail/net");
  EXPECT_STREQ(STRIP_TRAILING(path, '\\'), "/mail/net");
  char twice[32] = "a//";
  EXPECT_STREQ(STRIP_TRAILING(twice, '/'), "a/");
  EXPECT_STREQ(ADD_TRAILING(path, '/'), "/mail/net/");
  EXPECT_STREQ(ADD_TRAILING(path, '/'), "/mail/net/");
  char empty[4] = "";
  EXPECT_STREQ(ADD_TRAILING(empty, '/'), "");
  EXPECT_STREQ(STRIP_TRAILING(empty, '/'), "");
  EXPECT_EQ(ADD_TRAILING(nullptr, '/'), nullptr);
  EXPECT_EQ(STRIP_TRAILING(nullptr, '/'), nullptr);
}

TEST(StringsScanDecimal, AtolLikeAndWrapping) {
  const char* end = nullptr;
  EXPECT_EQ(purlex::ScanDecimal("  -12x", &end), static_cast<std::uint32_t>(-12));
  EXPECT_STREQ(end, "x");
  const char none[] = "x1";
  EXPECT_EQ(purlex::ScanDecimal(none, &end), 0u);
  EXPECT_EQ(end, none);
  EXPECT_EQ(purlex::ScanDecimal("-", &end), 0u);
  EXPECT_EQ(purlex::AtolWord("65537"), 1);
  // The low 16 bits of the true value, whatever its size.
  EXPECT_EQ(purlex::AtolWord("99999999999999999999"), 65535);
  EXPECT_EQ(purlex::AtolWord("4294967296"), 0);
  EXPECT_EQ(purlex::AtolWord("-1"), 0xFFFF);
}

}  // namespace
