/* The area type word the examples take, as msgarea takes it. */
#ifndef EXAMPLES_AREA_TYPE_H
#define EXAMPLES_AREA_TYPE_H

#include <string.h>

#include "purlex/msgbase.h"

/* Returns the type flags for "sdm" (a *.MSG directory), "quimb" (a Quimb
 * base) or "jam" (a JAM base; both named without their extensions), or 0
 * for any other word. */
static word AreaTypeOf(const char* word_text) {
  if (strcmp(word_text, "sdm") == 0) return AREA_SDM;
  if (strcmp(word_text, "quimb") == 0) return AREA_QUIMB;
  if (strcmp(word_text, "jam") == 0) return AREA_JAM;
  return 0;
}

#endif
