/*
 * Formats each complaint as one prefixed, newline-terminated line on stderr.
 */
#include "tools/report.h"

#include <cstdio>

namespace msgarea {

void Complain(const std::string& text) { std::fprintf(stderr, "msgarea: %s\n", text.c_str()); }

}  // namespace msgarea
