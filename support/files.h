// DOS-style file helpers the drivers build on: raw transfers with their
// 16-bit contract, commits, existence tests and a directory search that
// matches names the way DOS does (wildcards, no regard to letter case).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/types.h"

// DOS attribute bits of a find record.
inline constexpr word kAttrReadOnly = 0x01;
inline constexpr word kAttrHidden = 0x02;
inline constexpr word kAttrSystem = 0x04;
inline constexpr word kAttrDirectory = 0x10;

// 16-bit transfers: the count moved (0 at end of file), 0xFFFF on failure.
// A write of 0 bytes sets the file's length to its current position.
word FARREAD(int handle, void* buffer, word count);
word FARWRITE(int handle, const void* buffer, word count);

// Commits the file's data to stable storage; failures are silent.
void FLUSH_HANDLE2(int handle);

int FEXIST(const char* path);    // 1 when an ordinary file matches
sdword FSIZE(const char* path);  // size of the first match, or -1
int DIREXIST(const char* path);  // 1 for a directory (path as given, exact case)

// A directory search in progress, owned by the caller.
struct FFIND {
  byte attribute;
  word time;  // DOS-packed time of last write
  word date;  // DOS-packed date of last write
  sdword size;
  char name[256];  // without the directory
  // search state
  struct purlex_find_state* state;
};

// pattern: a directory part and a last component that may hold * and ?.
FFIND* FINDOPEN(const char* pattern, word attribute_mask);
int FINDNEXT(FFIND* find);  // 0, or -1 when no entry is left (or null)
void FINDCLOSE(FFIND* find);
FFIND* FINDINFO(const char* path);

// Case-blind DOS wildcard match of one name component.
bool DosNameMatch(const char* pattern, const char* name);
