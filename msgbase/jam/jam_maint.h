// What pack, renumber and repair of a JAM base share: the base's files
// held under the lock on byte 0 of the .jhr, and the writing of the new
// headers, texts, index (and last-read records, when renumbering) through
// the journal into the very same files, streamed: memory does not grow
// with the base.
#pragma once

#include <cstddef>
#include <cstdint>

#include "msgbase/jam/jam_format.h"
#include "msgbase/jam/jam_internal.h"
#include "msgbase/maint/maint.h"
#include "support/memory.h"
#include "support/unique_fd.h"

namespace purlex::jam {

// Headers out of number order (grown ones, written anew at the end of
// the .jhr) are read on their own, this much at a time, and the window of
// the walk in file order stays where it is.
inline constexpr std::size_t kJumpRead = 16u << 10;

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

// The live messages of a base, one at a time, ascending by record.
class KeptSource {
 public:
  virtual ~KeptSource() = default;
  // 1 with the next one, 0 after the last, -1 with msgbaseerr (damage is
  // reported where it is found).
  virtual int Next(Kept* k) = 0;
  // The header_size bytes of k's header, good until the next call; null
  // with msgbaseerr.
  virtual const unsigned char* Header(const Kept& k) = 0;
};

// Which records hold live messages, for the numbers they get when a base
// is renumbered 1..n: a bit a record, and the count before every 64.
class LiveSet {
 public:
  int Init(std::size_t records);  // none live yet; -1 with ERR_NO_MEMORY
  void Add(std::uint32_t record);
  void Seal();  // every Add made: the counts
  // The new number of old message n (0 when it is gone, or lies below
  // base); with at_or_below, that of the highest live message at or below n.
  std::uint32_t NewNumber(std::uint32_t base, std::uint32_t n, bool at_or_below) const;

 private:
  MemArray<std::uint64_t> bits_;
  MemArray<std::uint32_t> before_;
  std::size_t records_ = 0;
  std::uint32_t total_ = 0;
};

// How the new base is numbered: the old index's record count and base,
// whether numbers before the first live message go (base_msg_num raised),
// and, when renumbering, the live set the new numbers come from.
struct Numbering {
  std::size_t records;
  std::uint32_t old_base;
  bool drop_leading;
  const LiveSet* renumber;
};

struct Written {
  std::uint32_t kept;
  std::uint32_t base_msg_num;
  std::uint64_t bytes;  // of the new .jhr, .jdt and .jdx
};

// Writes the base of the live messages from src, each read once, through
// the journal into the base's files: headers and texts end to end in
// record order, the index (and, renumbering, the .jlr) to match.
// base_raw is the base header to write (its counter already raised); its
// active_msgs and base_msg_num are set here.
int WriteBase(JamFiles& f, unsigned char (&base_raw)[kBaseHeaderSize], const Numbering& how,
              KeptSource& src, Written* out);
// The same for live messages in an array (ascending by record) in an index
// of `records` records from `leading` on; renumber makes them 1..n, moving
// links and last-read numbers (old numbers from old_base).
int WriteBase(JamFiles& f, const unsigned char* base_raw, std::size_t records,
              const MemArray<Kept>& kept, std::uint32_t leading, std::uint32_t old_base,
              bool renumber, std::uint64_t* after);

}  // namespace purlex::jam
