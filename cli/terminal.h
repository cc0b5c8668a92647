// Stored bytes on their way to a terminal.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// bytes with every control a terminal could act on shown as '?', as ls
// does: C0 controls, DEL, the C1 controls 0x80-0x9F (CSI 0x9B, OSC 0x9D...)
// and their UTF-8 forms (C2 80 to C2 9F, one '?' each).  Other bytes stay.
std::string TerminalSafe(std::string_view bytes);

// True when standard output is a terminal.
bool StdoutIsTerminal();

}  // namespace cli
