// The JAM driver's record in the registry.
#include "msgbase/jam/jam.h"
#include "msgbase/registry.h"

namespace purlex {

extern const DriverRecord kJamDriver;
const DriverRecord kJamDriver = {
    kDriverRecordVersion, sizeof(DriverRecord), "jam",   AREA_JAM, JamOpenArea, JamValidate,
    JamDiscardArea,       check::JamCheckArea,  nullptr,
};

}  // namespace purlex
