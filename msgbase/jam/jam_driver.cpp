// The JAM driver's record in the registry.  A JAM base has no message
// limit and keeps its high-water mark in a last-read record, not in a
// message; its maintenance jobs are pack, repair and renumber.  Its
// native records carry whole headers from one JAM base to another.
#include "msgbase/jam/jam.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/maint/maint.h"
#include "msgbase/registry.h"

namespace purlex {

extern const DriverRecord kJamDriver;
const DriverRecord kJamDriver = {
    kDriverRecordVersion,
    sizeof(DriverRecord),
    "jam",
    AREA_JAM,
    JamOpenArea,
    JamValidate,
    JamDiscardArea,
    check::JamCheckArea,
    nullptr,  // set_limit
    nullptr,  // mark_number
    maint::JamPack,
    maint::JamRepair,
    maint::JamRenumber,
    nullptr,  // no_renumber_note
    jam::JamReadNative,
    jam::JamWriteNative,
    maint::JamKillSet,
};

}  // namespace purlex
