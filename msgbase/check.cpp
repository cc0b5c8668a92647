#include "msgbase/check.h"

#include <cstdio>

#include "msgbase/handles.h"
#include "msgbase/registry.h"

namespace purlex::check {

void Reporter::Problem(const char* where, const char* format, ...) {
  char text[320];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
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
