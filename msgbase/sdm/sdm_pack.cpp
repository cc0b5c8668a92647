// Pack of a *.MSG area: every message is a file of its own, so there is no
// space to reclaim; the job says so and changes nothing.
#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "support/files.h"

namespace purlex::maint {

int SdmPack(const char* path, word /*type*/, Job& job) {
  if (!DIREXIST(path)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  job.result().locked = 1;
  job.Line(MAINT_LINE_NOTE, path,
           "a *.MSG area keeps every message in a file of its own: there is nothing to reclaim");
  return 0;
}

}  // namespace purlex::maint
