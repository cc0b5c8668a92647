// Linked into every fuzz target, beside the still clock: the library is
// opened once, before the first input, as a program using it would.
#include "purlex/msgbase.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
  return 0;
}
