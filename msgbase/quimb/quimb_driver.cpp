// The Quimb driver's record in the registry.
#include "msgbase/quimb/quimb.h"
#include "msgbase/maint/maint.h"
#include "msgbase/registry.h"

namespace purlex {

// A const at namespace scope has internal linkage by default; this extern declaration makes the
// record visible to other translation units.
extern const DriverRecord kQuimbDriver;
// The initialisers are positional, so their order must follow the fields of DriverRecord.
const DriverRecord kQuimbDriver = {
    kDriverRecordVersion,
    sizeof(DriverRecord),
    "quimb",
    AREA_QUIMB,
    QuimbOpenArea,
    QuimbValidate,
    QuimbDiscardArea,
    check::QuimbCheckArea,
    QuimbSetMaxMsg,
    nullptr,
    maint::QuimbPack,
    maint::QuimbRepair,
    nullptr,
    "a Quimb base numbers its messages 1 to n at all times: there is nothing to renumber",
    nullptr,  // read_native
    nullptr,  // write_native
    maint::QuimbKillSet,
};

}  // namespace purlex
