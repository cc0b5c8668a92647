#include "cli/fido.h"

#include <strings.h>

#include <cstdio>
#include <vector>

namespace cli {
namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool ParseNumber(std::string_view text, unsigned limit, unsigned* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > limit) return false;
  *out = value;
  return true;
}

std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty()) return words;
    const std::size_t end = text.find(' ');
    words.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return words;
    text.remove_prefix(end);
  }
}

int MonthOf(std::string_view word) {
  for (int m = 0; m < 12; ++m)
    if (word.size() == 3 && strncasecmp(word.data(), kMonths[m], 3) == 0) return m;
  return -1;
}

// "HH:MM" or "HH:MM:SS".
bool ParseTime(std::string_view text, bool seconds_allowed, struct tm* out) {
  unsigned hh, mm, ss = 0;
  const std::size_t c1 = text.find(':');
  if (c1 == std::string_view::npos) return false;
  std::string_view rest = text.substr(c1 + 1);
  const std::size_t c2 = rest.find(':');
  if (!ParseNumber(text.substr(0, c1), 23, &hh)) return false;
  if (c2 == std::string_view::npos) {
    if (!ParseNumber(rest, 59, &mm)) return false;
  } else {
    if (!seconds_allowed || !ParseNumber(rest.substr(0, c2), 59, &mm) ||
        !ParseNumber(rest.substr(c2 + 1), 59, &ss))
      return false;
  }
  out->tm_hour = static_cast<int>(hh);
  out->tm_min = static_cast<int>(mm);
  out->tm_sec = static_cast<int>(ss);
  return true;
}

bool ParseDayMonthYear(std::string_view day, std::string_view month, std::string_view year,
                       struct tm* out) {
  unsigned d, y;
  const int m = MonthOf(month);
  if (m < 0 || !ParseNumber(day, 31, &d) || d == 0 || year.size() != 2 ||
      !ParseNumber(year, 99, &y))
    return false;
  out->tm_mday = static_cast<int>(d);
  out->tm_mon = m;
  out->tm_year = static_cast<int>(y < 80 ? y + 100 : y);  // years since 1900
  return true;
}

}  // namespace

bool ParseAddress(std::string_view text, NETADDR* out) {
  const std::size_t colon = text.find(':');
  const std::size_t slash = text.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon)
    return false;
  std::string_view node = text.substr(slash + 1);
  std::string_view point = "0";
  if (const std::size_t dot = node.find('.'); dot != std::string_view::npos) {
    point = node.substr(dot + 1);
    node = node.substr(0, dot);
  }
  unsigned z, n, f, p;
  if (!ParseNumber(text.substr(0, colon), 65535, &z) ||
      !ParseNumber(text.substr(colon + 1, slash - colon - 1), 65535, &n) ||
      !ParseNumber(node, 65535, &f) || !ParseNumber(point, 65535, &p))
    return false;
  out->zone = static_cast<word>(z);
  out->net = static_cast<word>(n);
  out->node = static_cast<word>(f);
  out->point = static_cast<word>(p);
  return true;
}

std::string FormatAddress(const NETADDR& addr) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%u/%u.%u", addr.zone, addr.net, addr.node, addr.point);
  return text;
}

bool ParseFidoDate(std::string_view text, struct tm* out) {
  struct tm when {};
  const auto w = Words(text);
  bool ok = false;
  if (w.size() == 4)
    ok = ParseDayMonthYear(w[0], w[1], w[2], &when) && ParseTime(w[3], true, &when);
  else if (w.size() == 5)
    ok = ParseDayMonthYear(w[1], w[2], w[3], &when) && ParseTime(w[4], false, &when);
  if (ok) *out = when;
  return ok;
}

std::string FormatFidoDate(const struct tm& when) {
  char text[40];
  std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", when.tm_mday,
                kMonths[(when.tm_mon % 12 + 12) % 12], (when.tm_year % 100 + 100) % 100,
                when.tm_hour, when.tm_min, when.tm_sec);
  return text;
}

struct _stamp StampFromTm(const struct tm& when) {
  struct _stamp stamp {};
  stamp.date.da = static_cast<word>(when.tm_mday & 0x1F);
  stamp.date.mo = static_cast<word>((when.tm_mon + 1) & 0x0F);
  stamp.date.yr = static_cast<word>((when.tm_year - 80) & 0x7F);
  stamp.time.hh = static_cast<word>(when.tm_hour & 0x1F);
  stamp.time.mm = static_cast<word>(when.tm_min & 0x3F);
  stamp.time.ss = static_cast<word>((when.tm_sec / 2) & 0x1F);
  return stamp;
}

}  // namespace cli
