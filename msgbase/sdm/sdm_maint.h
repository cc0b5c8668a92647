// What renumber and repair of a *.MSG area share: the message files of
// the directory as the driver lists them, and paths inside the area.
#pragma once

#include <cstdint>

#include "purlex/msgbase.h"
#include "support/memory.h"

namespace purlex::sdm {

// A file of the area that the driver takes for a message.
struct MessageFile {
  word number;
  char name[16];  // "N.msg" in the case found
  std::uint64_t inode;
  std::int64_t size;
};

// "N.msg" in any letter case, N from 1 to 65535 without leading zeros.
bool MessageName(const char* name, word* number);

// Paths inside the area's directory, built in one buffer: valid until the
// next call.
class AreaPath {
 public:
  // False (ERR_NO_MEMORY) when the heap refuses.
  bool Init(const char* dir);
  const char* dir() const { return dir_.get(); }
  const char* Of(const char* name);

 private:
  MemPtr<char> dir_;  // with its slash
  MemPtr<char> buf_;
  std::size_t dir_len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace purlex::sdm
