// Kills of many messages of a JAM base in one batch, for a purge: the
// DELETED bit of each header set as a kill sets it, from the highest
// number down, and the base header written once at the end, with the
// counts the kills one by one would have left.  Other programs keep out
// while the lock is held, and a run cut short leaves only active_msgs
// behind, which a pack or repair recounts.
#include <span>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/maint/maint.h"

namespace purlex::maint {

int JamKillSet(MSG* area, std::span<const dword> numbers, Job& job) {
  if (InvalidMh(area)) return -1;
  jam::JamAreaState& st = jam::St(area);
  if (jam::BeginWrite(area) != 0) return -1;
  MSGMAINTRESULT& result = job.result();
  std::uint32_t killed = 0;
  int rc = 0;
  for (auto n = numbers.rbegin(); n != numbers.rend(); ++n) {
    if (jam::MarkDeleted(area, *n) != 0) {
      rc = -1;
      break;
    }
    ++killed;
    ++result.killed;
    --result.kept;
  }
  if (killed > 0) {
    const word kill_err = msgbaseerr;
    st.base.active_msgs = st.base.active_msgs > killed ? st.base.active_msgs - killed : 0;
    // One change for each kill, as the kills one by one count them.
    st.base.mod_counter += killed - 1;
    const int wrote = jam::WriteBase(area);
    if (rc != 0)
      msgbaseerr = kill_err;  // the kill that failed is the one to tell of
    else if (wrote != 0)
      rc = -1;
  }
  jam::EndWrite(area);
  return rc;
}

}  // namespace purlex::maint
