#include "msgbase/registry.h"

#include <iterator>

#include "msgbase/handles.h"

namespace purlex {

// Each driver defines its record in its own folder.
extern const DriverRecord kSdmDriver;
extern const DriverRecord kQuimbDriver;
extern const DriverRecord kJamDriver;

namespace {

const DriverRecord* const kDrivers[] = {&kSdmDriver, &kQuimbDriver, &kJamDriver};

// Version 1 records carry everything up to check; later fields are asked
// for one by one.
bool Usable(const DriverRecord& r) { return r.version >= 1 && PURLEX_DRIVER_HAS(r, check); }

}  // namespace

const DriverRecord* DriverForType(word type) {
  const DriverRecord* chosen = nullptr;
  const DriverRecord* fallback = nullptr;
  for (const DriverRecord* r : kDrivers) {
    if (!Usable(*r)) continue;
    if (r->type_bit == 0) {
      fallback = r;
    } else if (type & r->type_bit) {
      if (chosen) {
        SetError(ERR_BAD_FILE);
        return nullptr;
      }
      chosen = r;
    }
  }
  if (!chosen) chosen = fallback;
  if (!chosen) SetError(ERR_BAD_FILE);
  return chosen;
}

const DriverRecord* DriverOfArea(const MSG* area) {
  if (!area) return nullptr;
  const word saved = msgbaseerr;
  const DriverRecord* r = DriverForType(area->type);
  msgbaseerr = saved;
  return r;
}

std::size_t DriverCount() { return std::size(kDrivers); }
const DriverRecord& DriverAt(std::size_t i) { return *kDrivers[i]; }

}  // namespace purlex
