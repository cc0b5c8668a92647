// The *.MSG driver's record in the registry: the default driver, for
// every type that carries no other driver's bit.
#include "msgbase/maint/maint.h"
#include "msgbase/registry.h"
#include "msgbase/sdm/sdm.h"

namespace purlex {

extern const DriverRecord kSdmDriver;
const DriverRecord kSdmDriver = {
    kDriverRecordVersion,
    sizeof(DriverRecord),
    "sdm",
    0,
    SdmOpenArea,
    SdmValidate,
    SdmDiscardArea,
    check::SdmCheckArea,
    nullptr,
    SdmMarkNumber,
    maint::SdmPack,
    maint::SdmRepair,
    maint::SdmRenumber,
    nullptr,  // no_renumber_note
    nullptr,  // read_native
    nullptr,  // write_native
    maint::SdmKillSet,
};

}  // namespace purlex
