/*
 * Checks message names with the driver's own parser, and builds paths by writing each name after a
 * directory prefix copied once, so Init must succeed before Of.
 */
#include "msgbase/sdm/sdm_maint.h"

#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/sdm/sdm_internal.h"

namespace purlex::sdm {

bool MessageName(const char* name, word* number) {
  bool exact;
  return ParseMessageName(name, number, &exact);
}

bool AreaPath::Init(const char* dir) {
  const std::size_t n = std::strlen(dir);
  const bool slash = n > 0 && dir[n - 1] == '/';
  // Counts the slash, present or added: "ab" and "ab/" both give 3.
  dir_len_ = n + (slash ? 0 : 1);
  cap_ = dir_len_ + 256 + 16;
  dir_.reset(static_cast<char*>(MemAlloc(dir_len_ + 1)));
  buf_.reset(static_cast<char*>(MemAlloc(cap_)));
  if (!dir_ || !buf_) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  std::memcpy(dir_.get(), dir, n);
  if (!slash) dir_.get()[n] = '/';
  dir_.get()[dir_len_] = '\0';
  std::memcpy(buf_.get(), dir_.get(), dir_len_ + 1);
  return true;
}

const char* AreaPath::Of(const char* name) {
  // A name past 271 bytes is cut, leaving room for the NUL.
  const std::size_t n = strnlen(name, cap_ - dir_len_ - 1);
  std::memcpy(buf_.get() + dir_len_, name, n);
  buf_.get()[dir_len_ + n] = '\0';
  return buf_.get();
}

}  // namespace purlex::sdm
