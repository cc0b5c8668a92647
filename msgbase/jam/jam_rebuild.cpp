// Writing a JAM base anew through the journal, for pack, renumber and
// repair.
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_maint.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/read_window.h"
#include "support/codec.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

// A header record larger than this is damage, not a message.
constexpr std::uint32_t kHeaderMax = 1u << 20;
constexpr std::size_t kTextOffsetAt = 60;
constexpr std::size_t kTxtLenAt = 64;

// How much of the .jhr and the .jdt stays as it is: the first messages,
// while each header (and each text) already stands where it is to go.
// Those bytes are not written again.
struct Unchanged {
  std::size_t headers = 0, texts = 0;
  std::uint32_t header_bytes = kBaseHeaderSize, text_bytes = 0;
};

Unchanged UnchangedPrefix(const MemArray<Kept>& kept, bool renumber) {
  Unchanged u;
  bool headers_same = !renumber;
  for (const Kept& m : kept) {
    if (m.drop_text || (m.txt_len > 0 && m.text_ofs != u.text_bytes)) break;
    if (m.text_ofs != u.text_bytes || m.header_ofs != u.header_bytes) headers_same = false;
    if (headers_same) {
      ++u.headers;
      u.header_bytes += m.header_size;
    }
    ++u.texts;
    u.text_bytes += m.txt_len;
  }
  return u;
}

// The texts in order into the journal, each run of texts that lie end to
// end in the .jdt in one read.
int CopyTexts(JamFiles& f, const MemArray<Kept>& kept, std::size_t from, maint::JournalWriter& j) {
  std::uint64_t run_at = 0, run_len = 0;
  for (std::size_t k = from; k < kept.size(); ++k) {
    const Kept& m = kept[k];
    if (m.drop_text || m.txt_len == 0) continue;
    if (run_len > 0 && run_at + run_len == m.text_ofs) {
      run_len += m.txt_len;
      continue;
    }
    if (run_len > 0 && j.WriteFrom(f.fd(kJdt), run_at, run_len) != 0) return -1;
    run_at = m.text_ofs;
    run_len = m.txt_len;
  }
  return run_len > 0 ? j.WriteFrom(f.fd(kJdt), run_at, run_len) : 0;
}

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
int WriteLastRead(JamFiles& f, const MemArray<Kept>& kept, std::uint32_t base,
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

}  // namespace

int WriteBase(JamFiles& f, const unsigned char* base_raw, std::size_t records_in,
              const MemArray<Kept>& kept, std::uint32_t leading, std::uint32_t old_base,
              bool renumber, std::uint64_t* after) {
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kHeaderMax)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const Unchanged same = UnchangedPrefix(kept, renumber);
  maint::JournalWriter j;
  if (j.Create(f.journal()) != 0 || j.BeginFile(f.name(kJhr), same.header_bytes) != 0) return -1;
  std::uint32_t text_at = 0, header_at = kBaseHeaderSize;
  maint::ReadWindow jhr(f.fd(kJhr), f.len(kJhr));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Kept& m = kept[k];
    if (k < same.headers) {
      header_at += m.header_size;
      text_at += m.txt_len;
      continue;
    }
    const unsigned char* raw = jhr.Get(m.header_ofs, m.header_size);
    if (!raw) return -1;
    std::memcpy(buf.get(), raw, m.header_size);
    codec::PutU32(buf.get() + kTextOffsetAt, text_at);
    if (m.drop_text) codec::PutU32(buf.get() + kTxtLenAt, 0);
    if (renumber) Renumber(buf.get(), kept, old_base, k);
    if (j.Write(buf.get(), m.header_size) != 0) return -1;
    header_at += m.header_size;
    text_at += m.drop_text ? 0 : m.txt_len;
  }
  if (j.EndFile(maint::kNoCut) != 0 || j.BeginFile(f.name(kJhr), 0) != 0 ||
      j.Write(base_raw, kBaseHeaderSize) != 0 || j.EndFile(header_at) != 0 ||
      j.BeginFile(f.name(kJdt), same.text_bytes) != 0)
    return -1;
  if (CopyTexts(f, kept, same.texts, j) != 0 || j.EndFile(text_at) != 0 ||
      j.BeginFile(f.name(kJdx), 0) != 0)
    return -1;
  // The headers lie end to end in kept order: each one's new offset is
  // summed again here rather than kept for every message.
  std::size_t k = 0, records = 0;
  std::uint32_t new_ofs = kBaseHeaderSize;
  for (std::size_t i = leading; i < records_in; ++i) {
    IndexRecord r{kNoHeader, kNoHeader};
    if (k < kept.size() && kept[k].record == i) {
      r = IndexRecord{kept[k].to_crc, new_ofs};
      new_ofs += kept[k++].header_size;
    }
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

int JamFiles::Open(const char* path, maint::Job& job) {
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

}  // namespace purlex::jam
