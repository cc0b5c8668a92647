// Native records: the entry points hand them to the driver of the area,
// which alone knows their form.
#include "msgbase/handles.h"
#include "msgbase/registry.h"
#include "purlex/msgbase.h"

namespace {

const purlex::DriverRecord* NativeDriver(MSG* area) {
  const purlex::DriverRecord* driver = purlex::DriverOfArea(area);
  if (driver && PURLEX_DRIVER_HAS(*driver, write_native) && driver->read_native &&
      driver->write_native)
    return driver;
  return nullptr;
}

}  // namespace

word MSGNATIVEKIND(MSG* area) {
  if (InvalidMh(area)) return 0;
  const purlex::DriverRecord* driver = NativeDriver(area);
  // The type bit names the driver; the one without a bit has none to give.
  return driver && driver->type_bit ? driver->type_bit : 0;
}

byte* MSGREADNATIVE(MSGH* msg, dword* length) {
  if (InvalidMsgh(msg) || !length) {
    purlex::SetError(ERR_BAD_HANDLE);
    return nullptr;
  }
  const purlex::DriverRecord* driver = NativeDriver(msg->sq);
  if (!driver || !driver->type_bit) {
    purlex::SetError(ERR_UNSUPPORTED);
    return nullptr;
  }
  return driver->read_native(msg, length);
}

dword MSGWRITENATIVE(MSG* area, const byte* record, dword length, MSGUIDMAP map, void* map_ctx) {
  if (InvalidMh(area)) return MSGBASE_FAILED;
  const purlex::DriverRecord* driver = NativeDriver(area);
  if (!driver || !driver->type_bit) {
    purlex::SetError(ERR_UNSUPPORTED);
    return MSGBASE_FAILED;
  }
  if (!record) {
    purlex::SetError(ERR_BAD_RECORD);
    return MSGBASE_FAILED;
  }
  return driver->write_native(area, record, length, map, map_ctx);
}
