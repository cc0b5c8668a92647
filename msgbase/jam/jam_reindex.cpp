/*
 * Writes the outcome of a repair into the .jhr and .jdx where they stand. TextsOverlap is asked
 * first, since headers that share text bytes cannot be mended this way. ReindexInPlace then backs
 * both files up, seals the undo record, patches the .jhr through its own descriptor and syncs it,
 * and only after that writes the index. A failing step returns -1 at once, so later steps never
 * run on a half-done earlier one.
 */
#include "msgbase/jam/jam_reindex.h"

#include <algorithm>
#include <cerrno>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/undo.h"
#include "support/codec.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::jam {
namespace {

constexpr std::size_t kAttributeAt = 52;
constexpr std::size_t kTextOffsetAt = 60;  // then txt_len

int PutAt(int fd, const unsigned char* bytes, std::size_t n, std::uint64_t at) {
  const std::int64_t w = sys::PWrite(fd, bytes, n, at);
  if (w == static_cast<std::int64_t>(n)) return 0;
  // A short write sets no errno, so it counts as a full disk; errno is consulted only when w is
  // negative.
  const bool full = w >= 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
  SetError(full ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  return -1;
}

// The base header and the header fields that change, into the .jhr.
int WriteHeaders(JamFiles& f, const unsigned char* base_raw, const MemArray<Kept>& kept,
                 const MemArray<Superseded>& superseded) {
  sys::UniqueFd fd(sys::Open(f.name(kJhr), sys::kReadWrite));
  if (fd.get() < 0) {
    SetError(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  unsigned char raw[8] = {};
  for (const Superseded& s : superseded) {
    // The other attribute bits go back as they were read; only the deleted bit is added.
    codec::PutU32(raw, s.attribute | kDeleted);
    if (PutAt(fd.get(), raw, 4, std::uint64_t{s.header_ofs} + kAttributeAt) != 0) return -1;
  }
  // Clears the four bytes the loop above used; the upper four were never set, so all 8 are zero
  // and blank offset and txt_len in one write.
  codec::PutU32(raw, 0);
  for (const Kept& m : kept)  // an empty text, at 0
    if (m.drop_text && PutAt(fd.get(), raw, 8, std::uint64_t{m.header_ofs} + kTextOffsetAt) != 0)
      return -1;
  if (PutAt(fd.get(), base_raw, kBaseHeaderSize, 0) != 0) return -1;
  if (sys::Sync(fd.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// The index of the headers where they stand.
int WriteIndex(JamFiles& f, std::size_t records, const MemArray<Kept>& kept,
               std::uint64_t* jdx_len) {
  maint::JournalWriter jdx;
  if (jdx.CreateInPlace() != 0 || jdx.BeginFile(f.name(kJdx), 0) != 0) return -1;
  std::size_t k = 0;
  for (std::size_t i = 0; i < records; ++i) {
    IndexRecord r{kNoHeader, kNoHeader};
    // Needs `kept` strictly ascending by record: a repeated or smaller record would stall k and
    // leave every later slot empty. With records 0 and 2 kept out of 4, slots 1 and 3 get
    // kNoHeader twice.
    if (k < kept.size() && kept[k].record == i) {
      r = IndexRecord{kept[k].to_crc, kept[k].header_ofs};
      ++k;
    }
    unsigned char raw[kIndexRecordSize];
    EncodeIndexRecord(r, raw);
    if (jdx.Write(raw, sizeof raw) != 0) return -1;
  }
  *jdx_len = std::uint64_t{kIndexRecordSize} * records;
  if (jdx.EndFile(*jdx_len) != 0) return -1;
  // An index made anew must keep its name before the undo record goes.
  return f.fd(kJdx) < 0 ? maint::SyncDirOf(f.name(kJdx)) : 0;
}

}  // namespace

int TextsOverlap(const MemArray<Kept>& kept) {
  struct Text {
    std::uint64_t start, stop;
  };
  MemArray<Text> texts;
  if (!texts.Reserve(kept.size() ? kept.size() : 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (const Kept& m : kept)
    if (!m.drop_text && m.txt_len > 0)
      texts.PushBack(Text{m.text_ofs, std::uint64_t{m.text_ofs} + m.txt_len});
  std::sort(texts.begin(), texts.end(),
            [](const Text& a, const Text& b) { return a.start < b.start; });
  std::uint64_t end = 0;
  for (const auto& [start, stop] : texts) {
    // Ranges are half-open: after a text at 0 to 100, one starting at 100 passes, one at 99
    // overlaps.
    if (start < end) return 1;
    end = std::max(end, stop);
  }
  return 0;
}

int ReindexInPlace(JamFiles& f, const unsigned char* base_raw, std::size_t records,
                   const MemArray<Kept>& kept, const MemArray<Superseded>& superseded,
                   maint::Job& job, std::uint64_t* after) {
  maint::UndoGuard undo(f.journal());
  const maint::UndoGuard::File targets[] = {{f.fd(kJhr), f.len(kJhr), f.name(kJhr)},
                                            {f.fd(kJdx), f.len(kJdx), f.name(kJdx)}};
  std::uint64_t jdx_len = 0;
  if (undo.Backup(targets, job) != 0 || undo.Seal(job) != 0 ||
      WriteHeaders(f, base_raw, kept, superseded) != 0 ||
      WriteIndex(f, records, kept, &jdx_len) != 0)
    return -1;
  *after = std::max<std::uint64_t>(f.len(kJhr), kBaseHeaderSize) + f.len(kJdt) + jdx_len;
  return undo.Done();
}

}  // namespace purlex::jam
