/* The area type word the examples take, as msgarea takes it. */
#ifndef EXAMPLES_AREA_TYPE_H
#define EXAMPLES_AREA_TYPE_H

#include <string.h>

#include "purlex/msgbase.h"

/* Returns the type flags for "sdm" (a *.MSG directory) or "quimb" (a
 * Quimb base, named without its .sqd/.sqi extension), or 0 when the word
 * is neither. */
static word AreaTypeOf(const char* word_text) {
  if (strcmp(word_text, "sdm") == 0) return AREA_SDM;
  if (strcmp(word_text, "quimb") == 0) return AREA_QUIMB;
  return 0;
}

#endif
