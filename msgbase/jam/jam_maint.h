// What pack, renumber and repair of a JAM base share: the base's files
// held under the lock on byte 0 of the .jhr, and the writing of the new
// headers, texts, index (and last-read records, when renumbering) through
// the journal into the very same files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/jam/jam_format.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/maint/maint.h"
#include "support/memory.h"
#include "support/unique_fd.h"

namespace purlex::jam {

struct Kept {
  std::uint32_t record;  // index position
  std::uint32_t to_crc;
  std::uint32_t header_ofs, header_size;
  std::uint32_t text_ofs, txt_len;
  bool drop_text;  // its text lies outside the .jdt: written with none
};

// The four files, read through descriptors of their own under the lock.
class JamFiles {
 public:
  int Open(const char* path, maint::Job& job);
  int fd(int k) const { return fd_[k].get(); }
  std::uint64_t len(int k) const { return len_[k]; }
  const char* name(int k) const { return names_[k].get(); }
  const char* journal() const { return journal_.get(); }

 private:
  maint::FileLock lock_;
  MemPtr<char> names_[4], journal_;
  sys::UniqueFd fd_[4];
  std::uint64_t len_[4] = {};
};
int ReadAt(int fd, void* buf, std::size_t n, std::uint64_t at);

// Writes the base whose live messages are `kept` (ascending by record) in
// an index of `records` records from `leading` on; renumber makes them
// 1..n, moving links and last-read numbers (old numbers from old_base).
int WriteBase(JamFiles& f, const unsigned char* base_raw, std::size_t records,
              const MemArray<Kept>& kept, std::uint32_t leading, std::uint32_t old_base,
              bool renumber, std::uint64_t* after);

}  // namespace purlex::jam
