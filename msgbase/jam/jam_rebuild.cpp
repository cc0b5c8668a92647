// Writing a JAM base anew through the journal, for pack, renumber and
// repair, in one pass over the live messages: each one's new header
// offset and text offset are running sums.  Headers and index records are
// gathered a block at a time and go into the journal as records of their
// own; texts go straight into it, or, where they move far enough down
// the .jdt, as moves the journal makes in place after its commit (the
// texts' bytes are then written once, not twice).
#include <bit>
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_maint.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/move_plan.h"
#include "msgbase/maint/read_window.h"
#include "support/codec.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

constexpr std::size_t kTextOffsetAt = 60;
constexpr std::size_t kTxtLenAt = 64;
// Every header fits a header block (a larger one is damage to the walk).
constexpr std::size_t kHeaderBlock = 1u << 20;
constexpr std::size_t kIndexBlock = 64u << 10;
int Fail(word err) {
  SetError(err);
  return -1;
}

// One file's new bytes gathered, each block a record of the journal.
class Block {
 public:
  int Init(const char* target, std::size_t size) {
    buf_.reset(static_cast<unsigned char*>(MemAlloc(size)));
    target_ = target;
    size_ = size;
    return buf_ ? 0 : Fail(ERR_NO_MEMORY);
  }
  void StartAt(std::uint64_t at) {
    if (used_ == 0) at_ = at;
  }
  std::size_t room() const { return size_ - used_; }
  unsigned char* Take(std::size_t n) {
    used_ += n;
    return buf_.get() + used_ - n;
  }
  int WriteTo(maint::JournalWriter& j, std::uint64_t cut_to) {
    if (used_ == 0 && cut_to == maint::kNoCut) return 0;
    if (j.BeginFile(target_, at_) != 0 || j.Write(buf_.get(), used_) != 0 || j.EndFile(cut_to) != 0)
      return -1;
    at_ += used_;
    used_ = 0;
    return 0;
  }

 private:
  MemPtr<unsigned char> buf_;
  const char* target_ = nullptr;
  std::size_t size_ = 0, used_ = 0;
  std::uint64_t at_ = 0;
};

struct Text {
  std::uint64_t from, len, to;
};
using TextQueue = maint::MoveQueue<Text>;

// The new number of every message a renumbered header links to.
void Renumber(unsigned char* h, const LiveSet& live, std::uint32_t base, std::uint32_t k) {
  static constexpr std::size_t kLinks[] = {24, 28, 32};  // reply_to, reply_1st, reply_next
  for (std::size_t at : kLinks)
    codec::PutU32(h + at, live.NewNumber(base, codec::GetU32(h + at), false));
  codec::PutU32(h + 48, k + 1);
}

// The new .jhr, .jdt and .jdx as they are written.
class NewFiles {
 public:
  NewFiles(JamFiles& f, maint::JournalWriter& j, const Numbering& how)
      : f_(f), j_(j), how_(how), gap_(maint::MoveGap(f.len(kJdt))) {}
  int Init() {
    return headers_.Init(f_.name(kJhr), kHeaderBlock) != 0
               ? -1
               : index_.Init(f_.name(kJdx), kIndexBlock);
  }
  int Message(KeptSource& src, const Kept& k, std::uint32_t n);
  int EmptyRecord() { return Index(IndexRecord{kNoHeader, kNoHeader}); }
  int Finish(const unsigned char* base_raw);
  std::uint64_t bytes() const { return header_at_ + text_at_ + jdx_len_; }

 private:
  enum class Open { kNone, kBytes, kMoves };
  int Header(const unsigned char* raw, const Kept& k, std::uint32_t n);
  int NextText();
  int Index(const IndexRecord& r);
  int Carry();
  int CloseText(std::uint64_t cut_to = maint::kNoCut);

  JamFiles& f_;
  maint::JournalWriter& j_;
  const Numbering& how_;
  const std::uint64_t gap_;
  Block headers_, index_;
  // What stands where it goes from the start of the .jhr is not written.
  bool headers_same_ = true;
  std::uint64_t header_at_ = kBaseHeaderSize, text_at_ = 0, jdx_len_ = 0;
  TextQueue texts_;
  Open open_ = Open::kNone;  // the .jdt record being written
  std::uint64_t open_next_ = 0, moves_end_ = 0;
  std::uint64_t carry_from_ = 0, carry_len_ = 0;  // texts carried, not yet read
};

int NewFiles::Message(KeptSource& src, const Kept& k, std::uint32_t n) {
  const std::uint32_t txt = k.drop_text ? 0 : k.txt_len;
  if (header_at_ + k.header_size > 0xFFFFFFFFu || text_at_ + txt > 0xFFFFFFFFu)
    return Fail(ERR_BAD_FILE);  // offsets of 32 bits cannot reach
  const unsigned char* raw = src.Header(k);
  if (!raw || Index(IndexRecord{k.to_crc, static_cast<std::uint32_t>(header_at_)}) != 0 ||
      Header(raw, k, n) != 0)
    return -1;
  if (txt > 0) {
    if (texts_.full() && NextText() != 0) return -1;
    texts_.Push(Text{k.text_ofs, txt, text_at_});
  }
  header_at_ += k.header_size;
  text_at_ += txt;
  return 0;
}

int NewFiles::Header(const unsigned char* raw, const Kept& k, std::uint32_t n) {
  headers_same_ = headers_same_ && !how_.renumber && !k.drop_text && k.header_ofs == header_at_ &&
                  k.text_ofs == text_at_;
  if (headers_same_) return 0;
  headers_.StartAt(header_at_);
  if (headers_.room() < k.header_size && (CloseText() != 0 || headers_.WriteTo(j_, maint::kNoCut)))
    return -1;
  unsigned char* h = headers_.Take(k.header_size);
  std::memcpy(h, raw, k.header_size);
  codec::PutU32(h + kTextOffsetAt, static_cast<std::uint32_t>(text_at_));
  if (k.drop_text) codec::PutU32(h + kTxtLenAt, 0);
  if (how_.renumber) Renumber(h, *how_.renumber, how_.old_base, n);
  return 0;
}

int NewFiles::Index(const IndexRecord& r) {
  if (index_.room() < kIndexRecordSize && (CloseText() != 0 || index_.WriteTo(j_, maint::kNoCut)))
    return -1;
  EncodeIndexRecord(r, index_.Take(kIndexRecordSize));
  jdx_len_ += kIndexRecordSize;
  return 0;
}

// The first text queued written: one that stands where it goes stays
// (the record before it ends); one that goes far enough down, from above
// the last one moved and below every source queued after it, moves in
// place; any other is carried in the journal.
int NewFiles::NextText() {
  std::uint64_t lowest_after = 0;
  const Text t = texts_.Pop(&lowest_after);
  if (t.from == t.to) return CloseText();
  const bool move = t.from >= moves_end_ && t.from > t.to && t.from - t.to >= gap_ &&
                    t.from + t.len <= lowest_after;
  const Open want = move ? Open::kMoves : Open::kBytes;
  if (open_ != want || open_next_ != t.to) {
    if (CloseText() != 0) return -1;
    const int begun = move ? j_.BeginMoves(f_.name(kJdt), t.to) : j_.BeginFile(f_.name(kJdt), t.to);
    if (begun != 0) return -1;
    open_ = want;
  }
  open_next_ = t.to + t.len;
  if (move) {
    moves_end_ = t.from + t.len;
    return j_.Move(t.from, t.len);
  }
  if (carry_len_ > 0 && carry_from_ + carry_len_ == t.from) {
    carry_len_ += t.len;
    return 0;
  }
  if (Carry() != 0) return -1;
  carry_from_ = t.from;
  carry_len_ = t.len;
  return 0;
}

// The texts carried that lay end to end in the .jdt, read in one call.
int NewFiles::Carry() {
  const std::uint64_t n = carry_len_;
  carry_len_ = 0;
  return n > 0 ? j_.WriteFrom(f_.fd(kJdt), carry_from_, n) : 0;
}

int NewFiles::CloseText(std::uint64_t cut_to) {
  if (open_ == Open::kNone) return 0;
  open_ = Open::kNone;
  return Carry() != 0 ? -1 : j_.EndFile(cut_to);
}

// The last .jdt record cuts it; the base header goes after the last
// header, and the last index block cuts the index.
int NewFiles::Finish(const unsigned char* base_raw) {
  while (!texts_.empty())
    if (NextText() != 0) return -1;
  if (open_ == Open::kNone) {
    if (j_.BeginFile(f_.name(kJdt), text_at_) != 0) return -1;
    open_ = Open::kBytes;
  }
  if (CloseText(text_at_) != 0 || headers_.WriteTo(j_, maint::kNoCut) != 0 ||
      j_.BeginFile(f_.name(kJhr), 0) != 0 || j_.Write(base_raw, kBaseHeaderSize) != 0 ||
      j_.EndFile(header_at_) != 0)
    return -1;
  return index_.WriteTo(j_, jdx_len_);
}

// The last-read records with their numbers moved.
int WriteLastRead(JamFiles& f, const LiveSet& live, std::uint32_t base, maint::JournalWriter& j) {
  if (j.BeginFile(f.name(kJlr), 0) != 0) return -1;
  maint::ReadWindow jlr(f.fd(kJlr), f.len(kJlr));
  for (std::uint64_t at = 0; at + kLastReadSize <= f.len(kJlr); at += kLastReadSize) {
    const unsigned char* raw = jlr.Get(at, kLastReadSize);
    if (!raw) return -1;
    LastRead r = DecodeLastRead(raw);
    if (r.user_crc != kNoCrc || r.user_id != kNoCrc) {
      r.last_read_msg = live.NewNumber(base, r.last_read_msg, true);
      r.high_read_msg = live.NewNumber(base, r.high_read_msg, true);
    }
    unsigned char out[kLastReadSize];
    EncodeLastRead(r, out);
    if (j.Write(out, sizeof out) != 0) return -1;
  }
  return j.EndFile(maint::kNoCut);
}

// The live messages and the index records between them; the count of
// those kept, and of the leading numbers that go.
int WriteMessages(const Numbering& how, KeptSource& src, NewFiles& nf, std::uint32_t* kept,
                  std::uint64_t* leading) {
  *kept = 0;
  *leading = 0;
  std::uint64_t next = 0;  // the record after the last one written
  Kept k;
  int got;
  while ((got = src.Next(&k)) > 0) {
    if (*kept == 0 && how.drop_leading) *leading = next = k.record;
    for (; !how.renumber && next < k.record; ++next)
      if (nf.EmptyRecord() != 0) return -1;
    if (nf.Message(src, k, *kept) != 0) return -1;
    ++*kept;
    next = std::uint64_t{k.record} + 1;
  }
  if (got < 0) return -1;
  // With none live, all numbers go and base_msg_num keeps the next
  // number where it was; else every number up to the highest ever given
  // keeps its record.
  if (*kept == 0 && how.drop_leading) *leading = next = how.records;
  for (; !how.renumber && next < how.records; ++next)
    if (nf.EmptyRecord() != 0) return -1;
  return 0;
}

}  // namespace

int LiveSet::Init(std::size_t records) {
  records_ = records;
  const std::size_t words = records / 64 + 1;
  if (!bits_.Resize(words) || !before_.Resize(words)) return Fail(ERR_NO_MEMORY);
  return 0;
}

void LiveSet::Add(std::uint32_t record) {
  if (record < records_) bits_[record / 64] |= std::uint64_t{1} << (record % 64);
}

void LiveSet::Seal() {
  std::uint32_t n = 0;
  for (std::size_t w = 0; w < bits_.size(); ++w) {
    before_[w] = n;
    n += static_cast<std::uint32_t>(std::popcount(bits_[w]));
  }
  total_ = n;
}

std::uint32_t LiveSet::NewNumber(std::uint32_t base, std::uint32_t n, bool at_or_below) const {
  if (n < base) return 0;
  const std::uint64_t i = n - base;
  if (i >= records_) return at_or_below ? total_ : 0;
  const std::uint64_t word = bits_[static_cast<std::size_t>(i / 64)];
  const std::uint64_t upto = word & (~std::uint64_t{0} >> (63 - i % 64));
  const auto rank =
      before_[static_cast<std::size_t>(i / 64)] + static_cast<std::uint32_t>(std::popcount(upto));
  const bool exact = (word >> (i % 64)) & 1;
  return exact || at_or_below ? rank : 0;
}

int WriteBase(JamFiles& f, unsigned char (&base_raw)[kBaseHeaderSize], const Numbering& how,
              KeptSource& src, Written* out) {
  maint::JournalWriter j;
  NewFiles nf(f, j, how);
  if (j.Create(f.journal(), maint::JournalWriter::kWithMoves) != 0 || nf.Init() != 0) return -1;
  std::uint64_t leading = 0;
  if (WriteMessages(how, src, nf, &out->kept, &leading) != 0) return -1;
  BaseHeader base;
  DecodeBaseHeader(base_raw, &base);
  base.active_msgs = out->kept;
  base.base_msg_num = how.renumber ? 1 : base.base_msg_num + static_cast<std::uint32_t>(leading);
  EncodeBaseHeader(base, base_raw);
  out->base_msg_num = base.base_msg_num;
  if (nf.Finish(base_raw) != 0 ||
      (how.renumber && WriteLastRead(f, *how.renumber, how.old_base, j) != 0) || j.Commit() != 0 ||
      j.Apply() != 0)
    return -1;
  out->bytes = nf.bytes();
  return 0;
}

namespace {

class ArraySource : public KeptSource {
 public:
  ArraySource(JamFiles& f, const MemArray<Kept>& kept)
      : kept_(kept), jhr_(f.fd(kJhr), f.len(kJhr), kJumpRead) {}
  int Next(Kept* k) override {
    if (next_ == kept_.size()) return 0;
    *k = kept_[next_++];
    return 1;
  }
  const unsigned char* Header(const Kept& k) override {
    return jhr_.Get(k.header_ofs, k.header_size);
  }

 private:
  const MemArray<Kept>& kept_;
  std::size_t next_ = 0;
  maint::ReadWindow jhr_;
};

}  // namespace

int WriteBase(JamFiles& f, const unsigned char* base_raw, std::size_t records,
              const MemArray<Kept>& kept, std::uint32_t leading, std::uint32_t old_base,
              bool renumber, std::uint64_t* after) {
  unsigned char raw[kBaseHeaderSize];
  std::memcpy(raw, base_raw, sizeof raw);
  LiveSet live;
  if (renumber) {
    if (live.Init(records) != 0) return -1;
    for (const Kept& k : kept) live.Add(k.record);
    live.Seal();
  }
  ArraySource src(f, kept);
  Written w;
  if (WriteBase(f, raw, Numbering{records, old_base, leading != 0, renumber ? &live : nullptr}, src,
                &w) != 0)
    return -1;
  *after = w.bytes;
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
