/*
 * Runs an area check through the driver that handles the caller's type: the driver hands its
 * findings to a Reporter, which formats and counts them and passes them on, and the driver's own
 * result goes back to the caller.
 */
#include "msgbase/check.h"

#include <cerrno>
#include <cstdio>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/registry.h"
#include "support/platform.h"

namespace purlex::check {

void Reporter::Problem(const char* where, const char* format, ...) {
  char text[320];
  va_list args;
  va_start(args, format);
  // Text beyond 319 characters is cut; the NUL takes the last byte.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Counts the problem even when the caller gave no report routine.
  ++count_;
  if (report_) report_(ctx_, where, text);
}

Place At(const char* format, ...) {
  Place place;
  va_list args;
  va_start(args, format);
  std::vsnprintf(place.text, sizeof place.text, format, args);
  va_end(args);
  return place;
}

int PendingJob(const char* path, const char* lock_ext, Reporter& reporter) {
  MemPtr<char> journal = maint::JournalName(path, lock_ext);
  if (!journal) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  sys::FileInfo info;
  if (sys::Stat(journal.get(), &info) != 0) {
    // Only a missing file means no job; after another failure nobody knows, so that is an error,
    // not 0.
    if (errno == ENOENT) return 0;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  reporter.Problem(journal.get(),
                   "a pack, repair or renumber is at work or was cut short: the next open or "
                   "lock of the area finishes it or puts the old base back");
  return 1;
}

}  // namespace purlex::check

sdword MSGCHECKAREA(const char* path, word type, MSGCHECKREPORT report, void* ctx) {
  if (!path) {
    purlex::SetError(ERR_NO_ENTRY);
    return -1;
  }
  const purlex::DriverRecord* driver = purlex::DriverForType(type);
  if (!driver) return -1;
  purlex::check::Reporter reporter(report, ctx);
  return driver->check(path, reporter);
}
