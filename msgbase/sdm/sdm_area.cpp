#include "msgbase/handles.h"
#include "msgbase/sdm/sdm.h"

// Placeholder until the driver lands.
MSG* SdmOpenArea(const char*, word, word) {
  purlex::SetError(ERR_NO_ENTRY);
  return nullptr;
}

word SdmValidate(const char*) { return 0; }

sword SdmDiscardArea(MSG*) { return -1; }
