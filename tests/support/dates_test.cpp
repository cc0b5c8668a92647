/*
 * Checks the conversions between date texts, packed DOS stamps and struct tm. A stamp keeps years
 * from 1980 in seven bits and seconds in steps of two, so many expected values differ from the
 * text they came from. Make and Of move plain numbers into and out of a stamp, and ExpectFields
 * compares field by field, naming the case that failed.
 */
#include "purlex/msgbase.h"
#include "support/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Values as the stamp stores them, not as people write them: 1988 is yr 8, and 31 seconds are ss
// 15.
struct Fields {
  unsigned da, mo, yr, hh, mm, ss;
};

Fields Of(const _stamp& s) {
  return {s.date.da, s.date.mo, s.date.yr, s.time.hh, s.time.mm, s.time.ss};
}

_stamp Make(Fields f) {
  _stamp s{};
  s.date.da = static_cast<word>(f.da);
  s.date.mo = static_cast<word>(f.mo);
  s.date.yr = static_cast<word>(f.yr);
  s.time.hh = static_cast<word>(f.hh);
  s.time.mm = static_cast<word>(f.mm);
  s.time.ss = static_cast<word>(f.ss);
  return s;
}

void ExpectFields(const _stamp& s, Fields f, const std::string& what) {
  const Fields g = Of(s);
  EXPECT_EQ(g.da, f.da) << what;
  EXPECT_EQ(g.mo, f.mo) << what;
  EXPECT_EQ(g.yr, f.yr) << what;
  EXPECT_EQ(g.hh, f.hh) << what;
  EXPECT_EQ(g.mm, f.mm) << what;
  EXPECT_EQ(g.ss, f.ss) << what;
}

constexpr Fields kFallback{1, 1, 0, 0, 0, 0};

TEST(DatesAsciiToBinary, TableOfForms) {
  // Years lose 80 and wrap at 128: 100 gives 20, and 05 gives 5 - 80 = -75, which wraps to 53. An
  // unknown month word counts as January. The slash form is month first, so 13/01/88 stores month
  // 13. The form with a weekday reads no seconds, so its :59 ends as 0.
  const struct {
    const char* text;
    Fields want;
  } cases[] = {
      {"13 Jan 88  02:40:31", {13, 1, 8, 2, 40, 15}},
      {"13 jan 88 02:40", {13, 1, 8, 2, 40, 0}},
      {"13 January 88 02:40", {13, 1, 8, 2, 40, 0}},
      {"13 Feb 88 02:40", {13, 2, 8, 2, 40, 0}},
      {"13 DEC 88 02:40", {13, 12, 8, 2, 40, 0}},
      {"13 Fe 88 02:40", {13, 1, 8, 2, 40, 0}},
      {"Wed 13 Jan 88 02:40", {13, 1, 8, 2, 40, 0}},
      {"Wed 13 Mar 88 02:40:59", {13, 3, 8, 2, 40, 0}},
      {"01/13/88 02:40:31", {13, 1, 8, 2, 40, 15}},
      {"13/01/88 02:40:31", {1, 13, 8, 2, 40, 15}},
      {"1 Jan 100 00:00:00", {1, 1, 20, 0, 0, 0}},
      {"1 Jan 05 00:00:00", {1, 1, 53, 0, 0, 0}},
      {"1 Jan 1993 00:00:00", {1, 1, (1993 - 80) % 128, 0, 0, 0}},
      {"13Jan 88 02:40", {13, 1, 8, 2, 40, 0}},
      // A blank before the colon is not accepted by any form.
      {"13 Jan 88 02 :40", kFallback},
      {"Hello", kFallback},
      {"13 Jan 88", kFallback},
      {"13 Jan 88 02:40:", {13, 1, 8, 2, 40, 0}},
      // Out-of-range numbers are cut to their fields, never overflowing.
      {"99999999999 Jan 88 02:40:31", {(99999999999ULL & 0xFFFFFFFF) & 31, 1, 8, 2, 40, 15}},
      {"-1 Jan 88 -1:-1:-1", {31, 1, 8, 31, 63, 0}},
  };
  for (const auto& c : cases) {
    char text[128];
    std::strcpy(text, c.text);
    // Filled with nines, so a field the parse forgot to set would show.
    _stamp s = Make({9, 9, 9, 9, 9, 9});
    ASCII_DATE_TO_BINARY(text, &s);
    ExpectFields(s, c.want, c.text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(DatesAsciiToBinary, LongMonthWordStaysInBounds) {
  // The word is longer than any buffer it could be read into; it equals no
  // month, and the rest of the text is still read.
  std::string text = "13 " + std::string(500, 'J') + " 88 02:40:31";
  _stamp s{};
  ASCII_DATE_TO_BINARY(text.data(), &s);
  ExpectFields(s, {13, 1, 8, 2, 40, 15}, "long word");
  std::string jan = "13 Jan" + std::string(200, 'x') + " 88 02:40";
  ASCII_DATE_TO_BINARY(jan.data(), &s);
  ExpectFields(s, {13, 1, 8, 2, 40, 0}, "long word from Jan");
  std::string feb = "13 Feb" + std::string(200, 'x') + " 88 02:40";
  ASCII_DATE_TO_BINARY(feb.data(), &s);
  // February would be 2; the whole word has to match, not just its first three letters, so this
  // one falls back to 1.
  EXPECT_EQ(s.date.mo, 1u);
}

TEST(DatesAsciiToBinary, EmptyTextGetsNowButStampFallsBack) {
  // Exactly 20 bytes, as callers guarantee; the sanitizer sees any overrun.
  auto text = std::make_unique<char[]>(20);
  text[0] = '\0';
  _stamp s = Make({9, 9, 9, 9, 9, 9});
  ASCII_DATE_TO_BINARY(text.get(), &s);
  // The current time goes only into the text buffer; the stamp gets the fallback. The 18
  // characters written and their terminator fit the 20 bytes.
  ExpectFields(s, kFallback, "empty");
  const std::string now = text.get();
  ASSERT_EQ(now.size(), 18u) << now;
  // "05 Mar 93 14:07:08"
  EXPECT_EQ(now[2], ' ');
  bool month_ok = false;
  for (const auto& m : _months_ab) month_ok |= now.substr(3, 3) == m;
  EXPECT_TRUE(month_ok) << now;
  EXPECT_EQ(now[12], ':');
  EXPECT_EQ(now[15], ':');
  // The text it wrote reads back as a date.
  _stamp back{};
  ASCII_DATE_TO_BINARY(text.get(), &back);
  EXPECT_NE(back.date.da, 0u);
}

TEST(DatesScTime, FormatsAndHandlesOddMonths) {
  char out[20];
  _stamp s = Make({5, 3, 12, 14, 7, 4});
  EXPECT_STREQ(SC_TIME(&s, out), " 5 Mar 92 14:07:08");
  s = Make({31, 12, 127, 23, 59, 29});
  EXPECT_STREQ(SC_TIME(&s, out), "31 Dec 207 23:59:58");
  // Year 0 gives an empty text even though the other fields are set.
  s = Make({5, 3, 0, 14, 7, 4});
  EXPECT_STREQ(SC_TIME(&s, out), "");
  const _stamp zero{};
  EXPECT_STREQ(SC_TIME(&zero, out), "");
  // Month 0 and 13 to 15 fit the four-bit field but name no month.
  for (unsigned mo : {0u, 13u, 14u, 15u}) {
    s = Make({5, mo, 12, 14, 7, 4});
    EXPECT_STREQ(SC_TIME(&s, out), " 5 ??? 92 14:07:08") << mo;
  }
  // The widest fields still fit 19 characters.
  s = Make({31, 15, 127, 31, 63, 31});
  // 2 + 3 + 3 characters, three blanks and 8 for the time make 19, which with the terminator fills
  // out exactly.
  EXPECT_STREQ(SC_TIME(&s, out), "31 ??? 207 31:63:62");
}

TEST(DatesDosTm, PackUnpackRoundTrip) {
  struct tm in {};
  in.tm_mday = 29;
  in.tm_mon = 1;
  in.tm_year = 96;
  in.tm_hour = 23;
  in.tm_min = 59;
  in.tm_sec = 59;
  _stamp s{};
  EXPECT_EQ(TMDATE_TO_DOSDATE(&in, &s), &s);
  ExpectFields(s, {29, 2, 16, 23, 59, 29}, "pack");
  struct tm out {};
  // A value set beforehand, to show that unpacking leaves the weekday alone.
  out.tm_wday = 6;
  EXPECT_EQ(DOSDATE_TO_TMDATE(&s, &out), &out);
  EXPECT_EQ(out.tm_mday, 29);
  EXPECT_EQ(out.tm_mon, 1);
  EXPECT_EQ(out.tm_year, 96);
  EXPECT_EQ(out.tm_hour, 23);
  EXPECT_EQ(out.tm_min, 59);
  // 59 was stored as 59 / 2 = 29 and comes back as 58: the odd second is lost.
  EXPECT_EQ(out.tm_sec, 58);
  EXPECT_EQ(out.tm_wday, 6);
  EXPECT_TRUE(out.tm_isdst == 0 || out.tm_isdst == 1);
  const int dst = out.tm_isdst;
  _stamp other = Make({1, 7, 30, 0, 0, 0});
  DOSDATE_TO_TMDATE(&other, &out);
  EXPECT_EQ(out.tm_isdst, dst);  // cached, whatever the date

  // 79 - 80 is -1, which seven bits hold as 127.
  in.tm_year = 79;  // before 1980 wraps
  TMDATE_TO_DOSDATE(&in, &s);
  EXPECT_EQ(s.date.yr, 127u);
}

TEST(DatesDosTm, CurrentDateIsStamped) {
  const std::time_t before = std::time(nullptr);
  _stamp s{};
  EXPECT_EQ(GET_DOS_DATE(&s), &s);
  struct tm local {};
  localtime_r(&before, &local);
  EXPECT_EQ(s.date.yr, static_cast<unsigned>((local.tm_year - 80) & 127));
  EXPECT_GE(s.date.mo, 1u);
  EXPECT_LE(s.date.mo, 12u);
  EXPECT_GE(s.date.da, 1u);
}

TEST(DatesTables, MonthNames) {
  EXPECT_STREQ(_months_ab[0], "Jan");
  EXPECT_STREQ(_months_ab[11], "Dec");
  EXPECT_STREQ(_months[8], "September");
  // Twelve rows of 10 bytes, enough for "September" and its terminator; the short names take rows
  // of 4.
  EXPECT_EQ(sizeof _months, 120u);
  EXPECT_EQ(sizeof _months_ab, 48u);
}

}  // namespace
