#include "support/dates.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "purlex/msgbase.h"  // the fields of the stamp
#include "support/platform.h"
#include "support/strings.h"

const char _months_ab[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char _months[12][10] = {"January",   "February", "March",    "April",
                              "May",       "June",     "July",     "August",
                              "September", "October",  "November", "December"};

namespace {

// Whether daylight saving was in force when first asked; -1 until then.
sword g_daylight = -1;

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct tm LocalNow() {
  struct tm local {};
  purlex::sys::LocalTime(purlex::sys::Now(), &local);
  return local;
}

// A month word as read: its first bytes (enough to compare with an
// abbreviation) and its full length.
struct MonthWord {
  char text[80];
  std::size_t length;
};

// Up to six numbers and one month word read from a date text.
struct DateFields {
  std::int32_t num[6];
  MonthWord month;
};

// Matches text against a small formatted-input pattern with the rules of
// the standard routine: ' ' takes any run of white space, 'd' a signed
// decimal, 's' a word stored as the month, 'S' a word skipped; any other
// byte must be there literally.  Returns the number of fields stored.
// Numbers wrap instead of overflowing and the word never overruns.
int ScanDate(const char* text, const char* pattern, DateFields* out) {
  const char* p = text;
  int stored = 0;
  int nums = 0;
  for (const char* f = pattern; *f; ++f) {
    switch (*f) {
      case ' ':
        while (IsSpace(static_cast<unsigned char>(*p))) ++p;
        break;
      case 'd': {
        while (IsSpace(static_cast<unsigned char>(*p))) ++p;
        const char* end = nullptr;
        const std::uint32_t v = purlex::ScanDecimal(p, &end);
        if (end == p) return stored;
        out->num[nums++] = static_cast<std::int32_t>(v);
        ++stored;
        p = end;
        break;
      }
      case 's':
      case 'S': {
        while (IsSpace(static_cast<unsigned char>(*p))) ++p;
        if (!*p) return stored;
        std::size_t n = 0;
        while (*p && !IsSpace(static_cast<unsigned char>(*p))) {
          if (*f == 's' && n + 1 < sizeof out->month.text) out->month.text[n] = *p;
          ++n;
          ++p;
        }
        if (*f == 's') {
          out->month.text[n < sizeof out->month.text ? n : sizeof out->month.text - 1] = '\0';
          out->month.length = n;
          ++stored;
        }
        break;
      }
      default:
        if (*p != *f) return stored;
        ++p;
        break;
    }
  }
  return stored;
}

bool EqualNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a);
    unsigned char y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

// Month 1-12 for a word equal to an abbreviation; 1 for any other word.
int MonthFromWord(const MonthWord& w) {
  if (w.length == 3)
    for (int i = 0; i < 12; ++i)
      if (EqualNoCase(w.text, _months_ab[i])) return i + 1;
  return 1;
}

void SetFallback(struct _stamp* stamp) {
  stamp->date.da = 1;
  stamp->date.mo = 1;
  stamp->date.yr = 0;
  stamp->time.hh = 0;
  stamp->time.mm = 0;
  stamp->time.ss = 0;
}

}  // namespace

struct tm* DOSDATE_TO_TMDATE(const struct _stamp* stamp, struct tm* calendar) {
  if (g_daylight == -1) g_daylight = LocalNow().tm_isdst > 0 ? 1 : 0;
  calendar->tm_mday = stamp->date.da;
  calendar->tm_mon = stamp->date.mo - 1;
  calendar->tm_year = stamp->date.yr + 80;
  calendar->tm_hour = stamp->time.hh;
  calendar->tm_min = stamp->time.mm;
  calendar->tm_sec = stamp->time.ss * 2;
  calendar->tm_isdst = g_daylight;
  return calendar;
}

struct _stamp* TMDATE_TO_DOSDATE(const struct tm* calendar, struct _stamp* stamp) {
  stamp->date.da = static_cast<word>(calendar->tm_mday & 0x1F);
  stamp->date.mo = static_cast<word>((calendar->tm_mon + 1) & 0x0F);
  stamp->date.yr = static_cast<word>((calendar->tm_year - 80) & 0x7F);
  stamp->time.hh = static_cast<word>(calendar->tm_hour & 0x1F);
  stamp->time.mm = static_cast<word>(calendar->tm_min & 0x3F);
  stamp->time.ss = static_cast<word>((calendar->tm_sec / 2) & 0x1F);
  return stamp;
}

char* SC_TIME(const struct _stamp* stamp, char* out) {
  if (stamp->date.yr == 0) {
    out[0] = '\0';
    return out;
  }
  const unsigned mo = stamp->date.mo;
  // A month field outside 1-12 has no name; it is written as "???".
  const char* month = (mo >= 1 && mo <= 12) ? _months_ab[mo - 1] : "???";
  std::snprintf(out, 20, "%2d %s %d %02d:%02d:%02d", stamp->date.da, month, stamp->date.yr + 80,
                stamp->time.hh, stamp->time.mm, stamp->time.ss * 2);
  return out;
}

void ASCII_DATE_TO_BINARY(char* date_text, struct _stamp* stamp) {
  if (!date_text || !*date_text) {
    if (date_text) {
      const struct tm now = LocalNow();
      std::snprintf(date_text, 20, "%02d %s %02d %02d:%02d:%02d", now.tm_mday & 0x3F,
                    _months_ab[(now.tm_mon % 12 + 12) % 12], now.tm_year % 100, now.tm_hour & 0x3F,
                    now.tm_min & 0x3F, now.tm_sec & 0x3F);
    }
    SetFallback(stamp);
    return;
  }

  // Each form starts from cleared fields, so a missing second reads 0.
  DateFields f{};
  const auto matches = [&](const char* pattern, int fields) {
    f = DateFields{};
    return ScanDate(date_text, pattern, &f) == fields;
  };
  std::int32_t day, month, year, hour, minute, second;
  if (matches("d s d d:d:d", 6) || matches("d s d d:d", 5) || matches("S d s d d:d", 5)) {
    day = f.num[0];
    month = MonthFromWord(f.month);
    year = f.num[1];
    hour = f.num[2];
    minute = f.num[3];
    second = f.num[4];
  } else if (matches("d/d/d d:d:d", 6)) {
    month = f.num[0];
    day = f.num[1];
    year = f.num[2];
    hour = f.num[3];
    minute = f.num[4];
    second = f.num[5];
  } else {
    SetFallback(stamp);
    return;
  }

  stamp->date.da = static_cast<word>(day & 0x1F);
  stamp->date.mo = static_cast<word>(month & 0x0F);
  stamp->date.yr = static_cast<word>((static_cast<std::uint32_t>(year) - 80u) & 0x7F);
  stamp->time.hh = static_cast<word>(hour & 0x1F);
  stamp->time.mm = static_cast<word>(minute & 0x3F);
  stamp->time.ss = static_cast<word>((second / 2) & 0x1F);
}

struct _stamp* GET_DOS_DATE(struct _stamp* stamp) {
  const struct tm now = LocalNow();
  return TMDATE_TO_DOSDATE(&now, stamp);
}
