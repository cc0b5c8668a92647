/*
 * Turns one area's outcome into a line of text and delivers it. The log is opened at most once,
 * before the areas run, and Summary is then called after each area. The file stays open between
 * those calls until the destructor closes it.
 */
#include "app/run_log.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace purlex::app {

std::string SummaryLine(const std::string& label, const ZapOutcome& out, bool dry_run) {
  if (!out.failure.empty()) return label + ": failed: " + out.failure;
  return label + ": " + std::to_string(out.scanned) + " scanned, " + std::to_string(out.zapped) +
         (dry_run ? " would be zapped" : " zapped");
}

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  // The sign comes off before dividing, so both parts print as positive numbers: an offset of
  // -12600 seconds gives 210 minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return std::string(text) + zone;
}

RunLog::~RunLog() {
  if (file_) std::fclose(file_);
}

bool RunLog::Open(const char* file, std::string* error) {
  file_ = std::fopen(file, "a");
  if (!file_) {
    *error = std::string("--log: cannot open ") + file + ": " + std::strerror(errno);
    return false;
  }
  name_ = file;
  return true;
}

bool RunLog::Summary(const std::string& label, const ZapOutcome& out, const ZapSettings& settings) {
  const std::string line = SummaryLine(label, out, settings.dry_run);
  if (settings.cron) {
    if (!out.failure.empty())
      std::fprintf(stderr, "purlex: %s: %s\n", label.c_str(), out.failure.c_str());
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  if (!file_) return true;
  const std::string stamped = LocalTimestamp() + " " + line + "\n";
  // Flushing each line makes a full disk show up here, for this area, rather than at a later write
  // or the close.
  if (std::fputs(stamped.c_str(), file_) < 0 || std::fflush(file_) != 0) {
    std::fprintf(stderr, "purlex: --log: cannot write %s: %s\n", name_.c_str(),
                 std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace purlex::app
