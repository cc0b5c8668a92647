#include "msgbase/handles.h"
#include "msgbase/quimb/quimb.h"

// Placeholder until the driver lands.
MSG* QuimbOpenArea(const char*, word, word) {
  purlex::SetError(ERR_NO_ENTRY);
  return nullptr;
}

word QuimbValidate(const char*) { return 0; }

void QUIMBSETMAXMSG(MSG*, dword, dword, dword) {}

sword QuimbDiscardArea(MSG*) { return -1; }
