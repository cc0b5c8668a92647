// Pack of a JAM base: deleted headers, and texts no live header uses, are
// dropped; the live headers and their texts are written anew in number
// order.  Numbers are kept: an empty index record stands for every number
// up to the highest ever given (deleted ones at the end included), so no
// number is handed out twice; only leading numbers go, by raising
// base_msg_num.  The .jlr is not touched.  Renumber is the same with the
// live messages numbered 1..n: the numbers in the headers, their reply
// links and the .jlr's last-read numbers move with them.  The new files
// reach the area through the journal, under the lock on byte 0 of the .jhr.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_format.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/maint.h"
#include "support/codec.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::jam {
namespace {

// A header record larger than this is damage, not a message.
constexpr std::uint32_t kHeaderMax = 1u << 20;
constexpr std::size_t kTextOffsetAt = 60;

struct Kept {
  std::uint32_t record;  // index position
  std::uint32_t to_crc;
  std::uint32_t header_ofs, header_size;
  std::uint32_t text_ofs, txt_len;
};

class Files {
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
enum { kJhr, kJdt, kJdx, kJlr };

int Files::Open(const char* path, maint::Job& job) {
  static const char* const kExt[4] = {".jhr", ".jdt", ".jdx", ".jlr"};
  for (int k = 0; k < 4; ++k) names_[k] = AreaFileName(path, kExt[k]);
  journal_ = maint::JournalName(path, ".jhr");
  if (!names_[0] || !names_[1] || !names_[2] || !names_[3] || !journal_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  if (lock_.Take(names_[kJhr].get(), job.lock_wait_ms()) != 0 ||
      maint::FinishAreaJournal(path, ".jhr") != 0)
    return -1;
  job.result().locked = 1;
  for (int k = 0; k < 4; ++k) {
    fd_[k].reset(sys::Open(names_[k].get(), sys::kRead));
    if (fd_[k].get() < 0) {
      if (k > 0 && errno == ENOENT) continue;  // an empty base may lack them
      SetError(errno == ENOENT ? ERR_NO_ENTRY : ERR_BAD_FILE);
      return -1;
    }
    const std::int64_t n = sys::FileLength(fd_[k].get());
    if (n < 0) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    len_[k] = static_cast<std::uint64_t>(n);
  }
  job.result().bytes_before = len_[0] + len_[1] + len_[2];
  return 0;
}

int ReadAt(int fd, void* buf, std::size_t n, std::uint64_t at) {
  if (n == 0) return 0;
  if (sys::PRead(fd, buf, n, at) == static_cast<std::int64_t>(n)) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

int Damage(maint::Job& job, std::uint32_t number, const char* why) {
  char where[48];
  std::snprintf(where, sizeof where, "message %" PRIu32, number);
  job.Line(MAINT_LINE_DAMAGE, where, "%s: run repair", why);
  SetError(ERR_BAD_FILE);
  return -1;
}

// The live messages by index record; -1 on damage (reported).
int Collect(Files& f, const BaseHeader& base, MemArray<IndexRecord>* index, MemArray<Kept>* kept,
            maint::Job& job) {
  const std::uint64_t records = f.len(kJdx) / kIndexRecordSize;
  if (records > 0xFFFFFFFFu || !index->Resize(static_cast<std::size_t>(records)) ||
      !kept->Reserve(records ? static_cast<std::size_t>(records) : 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (std::uint32_t i = 0; i < records; ++i) {
    unsigned char raw[kFixedHeaderSize];
    if (ReadAt(f.fd(kJdx), raw, kIndexRecordSize, std::uint64_t{i} * kIndexRecordSize) != 0)
      return -1;
    (*index)[i] = DecodeIndexRecord(raw);
    const IndexRecord& r = (*index)[i];
    job.Progress(i + 1, records);
    if (r.header_offset == kNoHeader) continue;
    const std::uint32_t number = base.base_msg_num + i;
    MsgHeader h;
    if (r.header_offset < kBaseHeaderSize ||
        std::uint64_t{r.header_offset} + kFixedHeaderSize > f.len(kJhr))
      return Damage(job, number, "its index record points outside the headers");
    if (ReadAt(f.fd(kJhr), raw, sizeof raw, r.header_offset) != 0) return -1;
    if (!DecodeMsgHeader(raw, &h)) return Damage(job, number, "no header where its index points");
    if (h.attribute & kDeleted) continue;
    const std::uint64_t size = std::uint64_t{kFixedHeaderSize} + h.subfield_len;
    if (size > kHeaderMax || r.header_offset + size > f.len(kJhr))
      return Damage(job, number, "its subfields run past the end of the .jhr");
    if (std::uint64_t{h.offset} + h.txt_len > f.len(kJdt))
      return Damage(job, number, "its text lies outside the .jdt");
    kept->PushBack(
        Kept{i, r.to_crc, r.header_offset, static_cast<std::uint32_t>(size), h.offset, h.txt_len});
  }
  return 0;
}

// Copies len bytes at from of fd into the journal.
int Copy(int fd, std::uint64_t from, std::uint64_t len, unsigned char* buf,
         maint::JournalWriter& j) {
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t n =
        static_cast<std::size_t>(len - done < kHeaderMax ? len - done : kHeaderMax);
    if (ReadAt(fd, buf, n, from + done) != 0 || j.Write(buf, n) != 0) return -1;
    done += n;
  }
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::jam {
namespace {

// The new files, through the journal: headers with their new text offsets,
// the base header, the texts, the index from the first number kept.
// The new number of old message n (renumbering), 0 when it is gone; with
// at_or_below, that of the highest live message at or below n.
std::uint32_t NewNumber(const MemArray<Kept>& kept, std::uint32_t base, std::uint32_t n,
                        bool at_or_below) {
  if (n < base) return 0;
  std::size_t lo = 0, hi = kept.size();
  while (lo < hi) {  // the first kept above n
    const std::size_t mid = lo + (hi - lo) / 2;
    if (base + kept[mid].record <= n)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == 0) return 0;
  const bool exact = base + kept[lo - 1].record == n;
  return exact || at_or_below ? static_cast<std::uint32_t>(lo) : 0;
}

void Renumber(unsigned char* h, const MemArray<Kept>& kept, std::uint32_t base, std::size_t k) {
  static constexpr std::size_t kLinks[] = {24, 28, 32};  // reply_to, reply_1st, reply_next
  for (std::size_t at : kLinks)
    codec::PutU32(h + at, NewNumber(kept, base, codec::GetU32(h + at), false));
  codec::PutU32(h + 48, static_cast<std::uint32_t>(k + 1));
}

// The last-read records with their numbers moved.
int WriteLastRead(Files& f, const MemArray<Kept>& kept, std::uint32_t base,
                  maint::JournalWriter& j) {
  if (j.BeginFile(f.name(kJlr), 0) != 0) return -1;
  for (std::uint64_t at = 0; at + kLastReadSize <= f.len(kJlr); at += kLastReadSize) {
    unsigned char raw[kLastReadSize];
    if (ReadAt(f.fd(kJlr), raw, sizeof raw, at) != 0) return -1;
    LastRead r = DecodeLastRead(raw);
    if (r.user_crc != kNoCrc || r.user_id != kNoCrc) {
      r.last_read_msg = NewNumber(kept, base, r.last_read_msg, true);
      r.high_read_msg = NewNumber(kept, base, r.high_read_msg, true);
    }
    EncodeLastRead(r, raw);
    if (j.Write(raw, sizeof raw) != 0) return -1;
  }
  return j.EndFile(maint::kNoCut);
}

int Write(Files& f, const unsigned char* base_raw, const MemArray<IndexRecord>& index,
          const MemArray<Kept>& kept, std::uint32_t leading, std::uint32_t old_base, bool renumber,
          std::uint64_t* after) {
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kHeaderMax)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  maint::JournalWriter j;
  if (j.Create(f.journal()) != 0 || j.BeginFile(f.name(kJhr), kBaseHeaderSize) != 0) return -1;
  MemArray<std::uint32_t> new_ofs;
  if (!new_ofs.Resize(kept.size())) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  std::uint32_t text_at = 0, header_at = kBaseHeaderSize;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Kept& m = kept[k];
    if (ReadAt(f.fd(kJhr), buf.get(), m.header_size, m.header_ofs) != 0) return -1;
    codec::PutU32(buf.get() + kTextOffsetAt, text_at);
    if (renumber) Renumber(buf.get(), kept, old_base, k);
    if (j.Write(buf.get(), m.header_size) != 0) return -1;
    new_ofs[k] = header_at;
    header_at += m.header_size;
    text_at += m.txt_len;
  }
  if (j.EndFile(maint::kNoCut) != 0 || j.BeginFile(f.name(kJhr), 0) != 0 ||
      j.Write(base_raw, kBaseHeaderSize) != 0 || j.EndFile(header_at) != 0 ||
      j.BeginFile(f.name(kJdt), 0) != 0)
    return -1;
  for (const Kept& m : kept)
    if (Copy(f.fd(kJdt), m.text_ofs, m.txt_len, buf.get(), j) != 0) return -1;
  if (j.EndFile(text_at) != 0 || j.BeginFile(f.name(kJdx), 0) != 0) return -1;
  std::size_t k = 0, records = 0;
  for (std::size_t i = leading; i < index.size(); ++i) {
    IndexRecord r{kNoHeader, kNoHeader};
    if (k < kept.size() && kept[k].record == i) r = IndexRecord{kept[k].to_crc, new_ofs[k++]};
    if (renumber && r.header_offset == kNoHeader) continue;  // gone, and its number with it
    unsigned char raw[kIndexRecordSize];
    EncodeIndexRecord(r, raw);
    if (j.Write(raw, sizeof raw) != 0) return -1;
    ++records;
  }
  const std::uint64_t jdx_len = std::uint64_t{kIndexRecordSize} * records;
  if (j.EndFile(jdx_len) != 0 || (renumber && WriteLastRead(f, kept, old_base, j) != 0) ||
      j.Commit() != 0 || j.Apply() != 0)
    return -1;
  *after = header_at + std::uint64_t{text_at} + jdx_len;
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::jam {
namespace {

int Rebuild(const char* path, maint::Job& job, bool renumber) {
  Files f;
  if (f.Open(path, job) != 0) return -1;
  unsigned char raw[kBaseHeaderSize];
  BaseHeader base;
  if (f.len(kJhr) < kBaseHeaderSize || ReadAt(f.fd(kJhr), raw, sizeof raw, 0) != 0 ||
      !DecodeBaseHeader(raw, &base)) {
    job.Line(MAINT_LINE_DAMAGE, "base header", "the .jhr holds no JAM base header: run repair");
    SetError(ERR_BAD_FILE);
    return -1;
  }
  MemArray<IndexRecord> index;
  MemArray<Kept> kept;
  if (Collect(f, base, &index, &kept, job) != 0) return -1;
  // Numbers before the first live message go; with none live, all go and
  // base_msg_num keeps the next number where it was.
  const auto leading = static_cast<std::uint32_t>(kept.empty() ? index.size() : kept[0].record);
  const std::uint32_t old_base = base.base_msg_num;
  base.base_msg_num = renumber ? 1 : base.base_msg_num + leading;
  base.active_msgs = static_cast<std::uint32_t>(kept.size());
  ++base.mod_counter;
  EncodeBaseHeader(base, raw);
  MSGMAINTRESULT& r = job.result();
  r.kept = base.active_msgs;
  std::uint64_t after = 0;
  if (!job.dry_run() && Write(f, raw, index, kept, leading, old_base, renumber, &after) != 0)
    return -1;
  r.bytes_after = job.dry_run() ? r.bytes_before : after;
  job.Line(MAINT_LINE_NOTE, path, "%s %u messages; the lowest number is %" PRIu32,
           job.dry_run() ? "would keep" : "kept", base.active_msgs, base.base_msg_num);
  return 0;
}

}  // namespace
}  // namespace purlex::jam

namespace purlex::maint {

int JamPack(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, false); }
int JamRenumber(const char* path, word /*type*/, Job& job) { return jam::Rebuild(path, job, true); }

}  // namespace purlex::maint
