/*
 * Filters bytes for display in one left-to-right pass, and asks isatty about standard output.
 */
#include "cli/terminal.h"

#include <unistd.h>

namespace cli {

std::string TerminalSafe(std::string_view bytes) {
  std::string shown;
  shown.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // C2 9B is consumed as a pair and gives one '?'; C2 A9 falls through and both bytes stay.
    if (b == 0xC2 && i + 1 < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        shown += '?';
        ++i;
        continue;
      }
    }
    const bool control = b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F);
    shown += control ? '?' : static_cast<char>(b);
  }
  return shown;
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace cli
