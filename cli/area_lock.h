// Taking an area's lock while another program may hold it for a moment.
#pragma once

#include "purlex/msgbase.h"

namespace cli {

// Tries Lock until it succeeds or wait_seconds have passed (0 = one try),
// pausing briefly between tries.  A failure that is not another holder's
// lock (msgbaseerr set) ends the tries at once.  On false, msgbaseerr is
// ERR_NONE when the lock was held by another process.
bool LockAreaWaiting(MSG* area, unsigned wait_seconds);

}  // namespace cli
