// The summary line of each area's run: on stdout in cron mode, and
// appended, time-stamped, to the log file when one is given.
#pragma once

#include <cstdio>
#include <string>

#include "app/zap_area.h"

namespace purlex::app {

// "NAME: N scanned, K zapped", or "NAME: failed: REASON".
std::string SummaryLine(const std::string& label, const ZapOutcome& out, bool dry_run);

// Local time as ISO 8601: "2026-12-25T11:42:07+01:00".
std::string LocalTimestamp();

class RunLog {
 public:
  RunLog() = default;
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Opens file for appending; false with *error.
  bool Open(const char* file, std::string* error);
  // Tells the area's summary: in cron mode on stdout (and a failure's
  // reason on stderr), and into the log.  False when the log write failed
  // (said on stderr).
  bool Summary(const std::string& label, const ZapOutcome& out, const ZapSettings& settings);

 private:
  std::FILE* file_ = nullptr;
  std::string name_;
};

}  // namespace purlex::app
