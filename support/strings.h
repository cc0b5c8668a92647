// String and FidoNet-address helpers shared by the API core and drivers.
// All work in place on NUL-terminated strings and never allocate.
#pragma once

#include "msgbase/msgapi.h"

// Start of word number word_index (from 1) of text, or null.
const char* FIRSTCHAR(const char* text, const char* separators,
                      word word_index);

// Sorts count 16-bit values ascending, signed comparison, in place.
void QKSORT(sword* values, word count);

// First match of needle in haystack without regard to ASCII case, or null.
const char* STRISTR(const char* haystack, const char* needle);

// Copies source (with its NUL) to target; the two may overlap.
char* STROCPY(char* target, const char* source);

// Remove / add one trailing ch.  Null or empty text is left alone.
char* STRIP_TRAILING(char* text, char ch);
char* ADD_TRAILING(char* text, char ch);  // needs room for one more byte
