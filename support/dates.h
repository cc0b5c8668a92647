// Conversions between DOS-packed stamps, calendar time and FidoNet dates.
#pragma once

#include <ctime>

#include "support/types.h"

extern const char _months_ab[12][4];  // "Jan" .. "Dec"
extern const char _months[12][10];    // "January" .. "December"

struct tm* DOSDATE_TO_TMDATE(const struct _stamp* stamp, struct tm* calendar);
struct _stamp* TMDATE_TO_DOSDATE(const struct tm* calendar, struct _stamp* stamp);
// out must hold 20 bytes.
char* SC_TIME(const struct _stamp* stamp, char* out);
// date_text must hold 20 bytes: an empty one is filled with the current
// date and time.
void ASCII_DATE_TO_BINARY(char* date_text, struct _stamp* stamp);
struct _stamp* GET_DOS_DATE(struct _stamp* stamp);
