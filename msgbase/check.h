// The area integrity check, by driver.  Read-only: no byte of the area is
// written and no lock is taken.
#pragma once

#include <cstdarg>

#include "purlex/msgbase.h"

namespace purlex::check {

// Hands each problem to the caller's report routine and counts them.
class Reporter {
 public:
  Reporter(MSGCHECKREPORT report, void* ctx) : report_(report), ctx_(ctx) {}
  // where and the problem as printf formats them.
  void Problem(const char* where, const char* format, ...) __attribute__((format(printf, 3, 4)));
  sdword count() const { return count_; }

 private:
  MSGCHECKREPORT report_;
  void* ctx_;
  sdword count_ = 0;
};

// A "where" text built with printf ("frame at 4660").
struct Place {
  char text[64];
};
Place At(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A pack, repair or renumber at work or cut short leaves its journal under
// path + lock_ext + "-journal".  Until the next open or lock finishes it,
// the files are neither the old base nor the new one, so nothing else of
// them can be judged.  1 when one is there (reported as the one problem),
// 0 when none, -1 with msgbaseerr.
int PendingJob(const char* path, const char* lock_ext, Reporter& reporter);

sdword SdmCheckArea(const char* path, Reporter& reporter);
sdword QuimbCheckArea(const char* path, Reporter& reporter);
sdword JamCheckArea(const char* path, Reporter& reporter);

}  // namespace purlex::check
