// FidoNet addresses and dates as our programs read and write them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "purlex/msgbase.h"

namespace cli {

// zone:net/node or zone:net/node.point, each part a number up to 65535.
bool ParseAddress(std::string_view text, NETADDR* out);
std::string FormatAddress(const NETADDR& addr);

// The FidoNet date text: "DD Mon YY  HH:MM:SS" (FTS-0001), also with one
// blank before the time, or the SEAdog form "Www DD Mon YY HH:MM".  Fills
// tm_mday, tm_mon, tm_year, tm_hour, tm_min, tm_sec.
bool ParseFidoDate(std::string_view text, struct tm* out);
// "DD Mon YY  HH:MM:SS", 19 characters.
std::string FormatFidoDate(const struct tm& when);

// The DOS-packed form of a calendar time from 1980 to 2107.
struct _stamp StampFromTm(const struct tm& when);

}  // namespace cli
