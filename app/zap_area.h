// One area's run of purlex: open, lock, scan, kill, close.
#pragma once

#include <string>

#include "purlex/msgbase.h"

namespace purlex::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 1;   // also: the area cannot be opened or locked
inline constexpr int kExitFailed = 2;  // a message not read or killed, or the area not closed

struct ZapSettings {
  bool dry_run = false;
  bool quiet = false;     // no "Scanning Msg" lines
  bool cron = false;      // no progress or message lines; problems on stderr
  bool terminal = false;  // stdout is one: stored bytes are made safe for it
  unsigned wait_seconds = 10;
};

struct ZapOutcome {
  int status = kExitOk;
  dword scanned = 0;    // messages whose headers were read and judged
  dword zapped = 0;     // killed (in a dry run: found)
  std::string failure;  // why the area could not be opened, locked or closed
};

// Runs over the area at path (label names it in cron mode's lines).  The
// library must be open.  Without cron
// the console lines are the program's traditional ones, on stdout.
ZapOutcome ZapArea(const std::string& path, word type, const std::string& label,
                   const ZapSettings& settings);

}  // namespace purlex::app
