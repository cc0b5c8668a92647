// Finishing a journal that moves bytes down within one file (a pack's
// texts, or frames' data between their new headers): its byte records are
// copied into place as any journal's are, its moves are made in place, in
// order, through a buffer, with the pieces its records carry between
// them.  A move's source is overwritten only by moves made after it, so a
// crash must not leave a move half made with its source gone: no byte is
// written above the source of the first move not yet on disk as of the
// last durable mark, and a new mark (the file synced first) comes before
// the writing passes that point.  Whatever a crash cuts short, the next
// finishing goes on from the later sound mark, whose sources are all
// still there.

#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/journal_records.h"
#include "support/crc32.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::maint::records {
namespace {

using Fd = sys::UniqueFd;

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
constexpr std::size_t kTargetsMax = 8;
// Moves are read in runs of this many bytes of the file, and their table
// in runs of this many entries.
constexpr std::size_t kBatch = 1u << 20;
constexpr std::size_t kTableRun = 4096;

int Fail(word err) {
  SetError(err);
  return -1;
}

bool SameFile(const char* a, const char* b) { return a[0] && std::strcmp(a, b) == 0; }

// One piece of a record's table: len bytes from `from` further up the
// moved file, or, carried, the len bytes of the record at `at` in the
// journal (in bytes when they were read with it).
struct Piece {
  std::uint64_t from, len;
  bool carried;
  std::uint64_t at;
  const unsigned char* bytes;
};

// A move or pieces record's table, read a run at a time.
class Table {
 public:
  int Init() {
    buf_.reset(static_cast<unsigned char*>(MemAlloc(kRun)));
    return buf_ ? 0 : Fail(ERR_NO_MEMORY);
  }
  void Start(int fd, const Record& r) {
    fd_ = fd;
    read_at_ = r.data_at;
    left_ = r.data_len;
    have_ = next_ = 0;
    pieces_ = r.kind == kPieces;
  }
  // 1 with the next piece, 0 after the last, -1 on a read error or a
  // table that does not fit its record.  With bytes, a carried piece that
  // fits a run comes with its bytes.
  int Next(Piece* p, bool bytes) {
    if (next_ == have_ && left_ == 0) return 0;
    if (Want(kMoveSize) != 0) return -1;
    const unsigned char* e = buf_.get() + next_;
    next_ += kMoveSize;
    *p = Piece{GetU64(e), GetU64(e + 8), false, 0, nullptr};
    if (!pieces_ || p->from != kCarried) return 1;
    p->carried = true;
    const std::size_t held = have_ - next_;
    if (p->len > held + left_) return Fail(ERR_BAD_FILE);
    p->at = read_at_ - held;
    if (bytes && p->len <= kRun) {
      if (Want(static_cast<std::size_t>(p->len)) != 0) return -1;
      p->bytes = buf_.get() + next_;
    }
    if (p->len <= have_ - next_) {
      next_ += static_cast<std::size_t>(p->len);
      return 1;
    }
    const std::uint64_t beyond = p->len - (have_ - next_);
    read_at_ += beyond;
    left_ -= beyond;
    have_ = next_ = 0;
    return 1;
  }

 private:
  static constexpr std::size_t kRun = kTableRun * kMoveSize;
  // n bytes (at most a run) from next_ in the buffer; ERR_BAD_FILE when
  // the record ends before.
  int Want(std::size_t n) {
    if (have_ - next_ >= n) return 0;
    const std::size_t held = have_ - next_;
    std::memmove(buf_.get(), buf_.get() + next_, held);
    have_ = held;
    next_ = 0;
    const std::size_t k = static_cast<std::size_t>(left_ < kRun - held ? left_ : kRun - held);
    if (held + k < n) return Fail(ERR_BAD_FILE);
    if (ReadExact(fd_, buf_.get() + held, k, read_at_) != 0) return -1;
    read_at_ += k;
    left_ -= k;
    have_ += k;
    return 0;
  }

  MemPtr<unsigned char> buf_;
  int fd_ = -1;
  bool pieces_ = false;
  std::uint64_t read_at_ = 0, left_ = 0;
  std::size_t have_ = 0, next_ = 0;
};

bool Moving(const Record& r) { return r.kind == kMoves || r.kind == kPieces; }

// The files the records name, each opened once and synced at the end.
class Targets {
 public:
  ~Targets() {
    for (std::size_t i = 0; i < n_; ++i) sys::Close(fds_[i]);
  }
  int Get(const char* dir, const char* name, int* fd) {
    for (std::size_t i = 0; i < n_; ++i) {
      if (std::strcmp(names_[i], name) == 0) {
        *fd = fds_[i];
        return 0;
      }
    }
    if (n_ == kTargetsMax) return Fail(ERR_BAD_FILE);
    MemPtr<char> path = JoinPath(dir, name);
    if (!path) return Fail(ERR_NO_MEMORY);
    const int f = sys::Open(path.get(), sys::kReadWrite | sys::kCreate);
    if (f < 0) return Fail(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    std::memcpy(names_[n_], name, std::strlen(name) + 1);
    fds_[n_++] = *fd = f;
    return 0;
  }
  int SyncAll() {
    for (std::size_t i = 0; i < n_; ++i)
      if (sys::Sync(fds_[i]) != 0) return Fail(ERR_BAD_FILE);
    return 0;
  }

 private:
  char names_[kTargetsMax][kNameMax + 1];
  int fds_[kTargetsMax];
  std::size_t n_ = 0;
};

// The marks of progress: the later sound one, and the writing of the next.
class Marks {
 public:
  int Read(int fd) {
    unsigned char m[2 * kMarkSize];
    if (ReadExact(fd, m, sizeof m, kMarksAt) != 0) return -1;
    for (const unsigned char* p : {m, m + kMarkSize}) {
      if (std::memcmp(p, kMarkMagic, sizeof kMarkMagic) != 0 ||
          Crc32c(0, p, 24) != codec::GetU32(p + 24))
        continue;
      if (GetU64(p + 8) >= seq_) {
        seq_ = GetU64(p + 8);
        pos_ = GetU64(p + 16);
      }
    }
    return 0;
  }
  int Write(int fd, std::uint64_t pos) {
    unsigned char m[kMarkSize] = {};
    std::memcpy(m, kMarkMagic, sizeof kMarkMagic);
    PutU64(m + 8, seq_ + 1);
    PutU64(m + 16, pos);
    codec::PutU32(m + 24, Crc32c(0, m, 24));
    // Over the older of the two: a torn write leaves the later one sound.
    const std::int64_t w = sys::PWrite(fd, m, sizeof m, kMarksAt + ((seq_ + 1) & 1) * kMarkSize);
    if (w != static_cast<std::int64_t>(sizeof m)) return WriteFailed(w);
    if (sys::Sync(fd) != 0) return Fail(ERR_BAD_FILE);
    ++seq_;
    pos_ = pos;
    return 0;
  }
  std::uint64_t pos() const { return pos_; }

 private:
  std::uint64_t seq_ = 0, pos_ = 0;
};

// What the records say, checked before a byte is written: the one file
// moves are made in (named by the first move or pieces record), that its
// records go up the file in order from the first, none after its cut,
// and that every move comes from above where it goes, its source above
// the one before.  After them may come records of bytes that lie wholly
// below the first, which no move reads nor writes, so they are copied as
// any other file's bytes (a Quimb data file's header, known only once its
// frames are written).
struct Layout {
  char moved[kNameMax + 1] = "";
  std::uint64_t records_at = kRecordsAtWithMoves, end = 0;
  std::uint64_t start = 0;       // where the moved file's first record goes
  std::uint32_t below_at = ~0u;  // the index of its first record below them, if any
  std::uint64_t moved_len = 0;   // the moved file's length before this finishing
  std::uint64_t done = 0;        // where the later sound mark has the moves
};

class Checker {
 public:
  explicit Checker(Layout& l) : layout_(l) {}
  int Take(int fd, const Record& r, std::uint32_t index, bool verify, Table& table) {
    if (Moving(r) && !SameFile(layout_.moved, r.name)) return Fail(ERR_BAD_FILE);
    if (verify) {
      std::uint32_t crc = 0;
      if (Stream(fd, r.data_at, r.data_len, -1, 0, Crc32c, &crc) != 0) return -1;
      if (crc != r.crc) return Fail(ERR_BAD_FILE);
    }
    if (!SameFile(layout_.moved, r.name)) return 0;
    if (!met_) layout_.start = r.offset;
    met_ = true;
    if (r.offset < end_ && r.kind == kBytes && r.cut_to == kNoCut && r.offset <= layout_.start &&
        r.data_len <= layout_.start - r.offset) {
      if (layout_.below_at == ~0u) layout_.below_at = index;
      return 0;
    }
    if (layout_.below_at != ~0u || cut_ || r.offset < end_) return Fail(ERR_BAD_FILE);
    cut_ = r.cut_to != kNoCut;
    end_ = r.offset;
    if (r.kind == kBytes) {
      end_ += r.data_len;
      return 0;
    }
    table.Start(fd, r);
    Piece p;
    int got;
    while ((got = table.Next(&p, false)) > 0) {
      if (p.len == 0) return Fail(ERR_BAD_FILE);
      if (!p.carried) {
        if (p.from <= end_ || p.from < from_end_ || p.from + p.len < p.from)
          return Fail(ERR_BAD_FILE);
        // A move still to make reads bytes the file holds.
        if (end_ + p.len > layout_.done && p.from + p.len > layout_.moved_len)
          return Fail(ERR_BAD_FILE);
        from_end_ = p.from + p.len;
      }
      end_ += p.len;
    }
    return got;
  }

 private:
  Layout& layout_;
  bool met_ = false, cut_ = false;
  std::uint64_t end_ = 0, from_end_ = 0;
};

// The moved file's length (0 when there is none) and how far the moves
// are.
int MovedFile(int fd, const char* dir, Layout* l) {
  MemPtr<char> path = JoinPath(dir, l->moved);
  if (!path) return Fail(ERR_NO_MEMORY);
  const Fd moved(sys::Open(path.get(), sys::kRead));
  if (moved.get() < 0 && errno != ENOENT) return Fail(ERR_BAD_FILE);
  const std::int64_t n = moved.get() < 0 ? 0 : sys::FileLength(moved.get());
  if (n < 0) return Fail(ERR_BAD_FILE);
  l->moved_len = static_cast<std::uint64_t>(n);
  Marks marks;
  if (marks.Read(fd) != 0) return -1;
  l->done = marks.pos();
  return 0;
}

// The journal's records checked through: their heads first, which name
// the moved file, then every record against that; then the files they
// name opened (and made), so that none fails to open half way.
int Check(int fd, const char* dir, std::uint64_t end, std::uint32_t files, std::uint32_t heads_crc,
          bool verify, Targets& targets, Layout* l) {
  l->end = end;
  std::uint64_t at = l->records_at;
  std::uint32_t crc = 0;
  Record r;
  for (std::uint32_t i = 0; i < files; ++i) {
    if (ReadRecord(fd, end, true, &at, &r, Crc32c, &crc) != 0) return -1;
    if (Moving(r) && !l->moved[0]) std::memcpy(l->moved, r.name, sizeof r.name);
  }
  if (at != end || crc != heads_crc) return Fail(ERR_BAD_FILE);
  if (l->moved[0] && MovedFile(fd, dir, l) != 0) return -1;
  Table table;
  if (table.Init() != 0) return -1;
  Checker c(*l);
  at = l->records_at;
  for (std::uint32_t i = 0; i < files; ++i)
    if (ReadRecord(fd, end, true, &at, &r, Crc32c, &crc) != 0 ||
        c.Take(fd, r, i, verify, table) != 0)
      return -1;
  at = l->records_at;
  int target = -1;
  for (std::uint32_t i = 0; i < files; ++i)
    if (ReadRecord(fd, end, true, &at, &r, Crc32c, &crc) != 0 ||
        targets.Get(dir, r.name, &target) != 0)
      return -1;
  return 0;
}

// The moves still to make, looked at ahead of the writing: where the
// first byte still to move at or after a place comes from.
class Ahead {
 public:
  Ahead(int fd, const Layout& l) : fd_(fd), layout_(l), at_(l.records_at) {}
  int Init() { return table_.Init(); }
  // kNoLimit when no move is left there.
  int SourceAt(std::uint64_t pos, std::uint64_t* src) {
    for (;;) {
      if (!have_ && Load() != 0) return -1;
      if (!have_) {
        *src = kNoLimit;
        return 0;
      }
      if (!move_.carried && place_ + move_.len > pos) {
        *src = move_.from + (pos > place_ ? pos - place_ : 0);
        return 0;
      }
      place_ += move_.len;
      have_ = false;
    }
  }

 private:
  // The next move, from this record's table or the next move record's.
  int Load() {
    for (;;) {
      if (in_record_) {
        const int got = table_.Next(&move_, false);
        if (got != 0) {
          have_ = got > 0;
          return got > 0 ? 0 : -1;
        }
        in_record_ = false;
      }
      if (at_ >= layout_.end) return 0;
      Record r;
      std::uint32_t crc = 0;
      if (ReadRecord(fd_, layout_.end, true, &at_, &r, Crc32c, &crc) != 0) return -1;
      if (!Moving(r)) continue;
      table_.Start(fd_, r);
      place_ = r.offset;
      in_record_ = true;
    }
  }

  int fd_;
  const Layout& layout_;
  std::uint64_t at_;
  Table table_;
  bool in_record_ = false, have_ = false;
  Piece move_{};
  std::uint64_t place_ = 0;  // where move_ goes
};

// The records applied in order.  Those of the moved file write at pos_,
// never at or above limit_, the source of the first byte still to move as
// of the last mark.  Pieces gather in a batch: the sources of those moved
// read in one call, the carried ones copied beside them, all written end
// to end in another.
class Applier {
 public:
  Applier(int jfd, const Layout& l, Targets& targets)
      : jfd_(jfd), layout_(l), targets_(targets), ahead_(jfd, l) {}
  int Run(const char* journal_path, const char* dir, std::uint32_t files);

 private:
  int Start(const char* journal_path);
  int Bytes(const Record& r);
  int Moves(const Record& r);
  int Put(std::uint64_t from, std::uint64_t len);
  int PutCarried(const Piece& p, std::uint64_t skip, std::uint64_t len);
  void AddPiece(bool carried, std::size_t at, std::size_t len);
  int Skip(std::uint64_t place, std::uint64_t* from, std::uint64_t* len);
  int Flush();
  int Mark();

  int jfd_;
  const Layout& layout_;
  Targets& targets_;
  Ahead ahead_;
  Table table_;
  Marks marks_;
  Fd marks_fd_;
  int moved_fd_ = -1;
  std::uint64_t pos_ = 0, limit_ = kNoLimit, from_end_ = 0;
  MemPtr<unsigned char> buf_, carry_;
  std::uint64_t batch_from_ = 0, batch_span_ = 0, batch_len_ = 0;
  std::size_t carry_used_ = 0;
  std::size_t piece_at_[sys::kMaxPieces], piece_len_[sys::kMaxPieces];
  bool piece_carried_[sys::kMaxPieces];
  int pieces_ = 0;
};

int Applier::Start(const char* journal_path) {
  if (!layout_.moved[0]) return 0;
  buf_.reset(static_cast<unsigned char*>(MemAlloc(kBatch)));
  if (!buf_) return Fail(ERR_NO_MEMORY);
  marks_fd_.reset(sys::Open(journal_path, sys::kReadWrite));
  if (marks_fd_.get() < 0) return Fail(errno == EACCES ? ERR_ACCESS : ERR_BAD_FILE);
  if (table_.Init() != 0 || ahead_.Init() != 0 || marks_.Read(marks_fd_.get()) != 0) return -1;
  pos_ = marks_.pos();
  return ahead_.SourceAt(pos_, &limit_);
}

int Applier::Run(const char* journal_path, const char* dir, std::uint32_t files) {
  if (Start(journal_path) != 0) return -1;
  std::uint64_t at = layout_.records_at;
  std::uint32_t crc = 0;
  for (std::uint32_t i = 0; i < files; ++i) {
    Record r;
    int fd = -1;
    if (ReadRecord(jfd_, layout_.end, true, &at, &r, Crc32c, &crc) != 0 ||
        targets_.Get(dir, r.name, &fd) != 0)
      return -1;
    // Those below the moved file's first touch no byte a move reads or writes.
    const bool moved = SameFile(layout_.moved, r.name) && i < layout_.below_at;
    if (moved) {
      moved_fd_ = fd;
      if ((r.kind == kBytes ? Bytes(r) : Moves(r)) != 0 || Flush() != 0) return -1;
      // Cut only once every move is on disk: the sources go with the cut.
      if (r.cut_to != kNoCut && Mark() != 0) return -1;
    } else if (CopyBytes(jfd_, r.data_at, r.data_len, fd, r.offset) != 0) {
      return -1;
    }
    if (r.cut_to != kNoCut && sys::SetLength(fd, r.cut_to) != 0) return WriteFailed(-1);
  }
  return targets_.SyncAll();
}

// The part of what goes at place that lies below pos_ (on disk as of the
// mark the work went on from) is left out; a gap up to place is what
// stays where it stood.
int Applier::Skip(std::uint64_t place, std::uint64_t* from, std::uint64_t* len) {
  if (place >= pos_) {
    if (place > pos_ && Flush() != 0) return -1;
    pos_ = place;
    return 0;
  }
  const std::uint64_t below = pos_ - place < *len ? pos_ - place : *len;
  *from += below;
  *len -= below;
  return 0;
}

int Applier::Bytes(const Record& r) {
  std::uint64_t from = r.data_at, len = r.data_len;
  if (Skip(r.offset, &from, &len) != 0) return -1;
  while (len > 0) {
    if (limit_ <= pos_ && Mark() != 0) return -1;
    const std::uint64_t k = len < limit_ - pos_ ? len : limit_ - pos_;
    if (CopyBytes(jfd_, from, k, moved_fd_, pos_) != 0) return -1;
    pos_ += k;
    from += k;
    len -= k;
  }
  return 0;
}

int Applier::Moves(const Record& r) {
  if (!carry_ && r.kind == kPieces) {
    carry_.reset(static_cast<unsigned char*>(MemAlloc(kBatch)));
    if (!carry_) return Fail(ERR_NO_MEMORY);
  }
  table_.Start(jfd_, r);
  std::uint64_t place = r.offset;
  Piece p;
  int got;
  while ((got = table_.Next(&p, true)) > 0) {
    if (!p.carried) {
      if (p.from <= place || p.from < from_end_) return Fail(ERR_BAD_FILE);
      from_end_ = p.from + p.len;
    }
    const std::uint64_t at = place;
    place += p.len;
    // Of a carried piece, from counts the bytes into it.
    std::uint64_t from = p.carried ? 0 : p.from, len = p.len;
    if (Skip(at, &from, &len) != 0) return -1;
    if ((p.carried ? PutCarried(p, from, len) : Put(from, len)) != 0) return -1;
  }
  return got;
}

void Applier::AddPiece(bool carried, std::size_t at, std::size_t len) {
  const int last = pieces_ - 1;
  if (last >= 0 && piece_carried_[last] == carried && piece_at_[last] + piece_len_[last] == at) {
    piece_len_[last] += len;
  } else {
    piece_carried_[pieces_] = carried;
    piece_at_[pieces_] = at;
    piece_len_[pieces_++] = len;
  }
  batch_len_ += len;
  pos_ += len;
}

// len bytes from `from` into the batch, to go at pos_.
int Applier::Put(std::uint64_t from, std::uint64_t len) {
  while (len > 0) {
    if (limit_ <= pos_ && Mark() != 0) return -1;
    if ((pieces_ == sys::kMaxPieces || (batch_span_ > 0 && from + 1 - batch_from_ > kBatch)) &&
        Flush() != 0)
      return -1;
    if (batch_span_ == 0) batch_from_ = from;
    std::uint64_t k = len < limit_ - pos_ ? len : limit_ - pos_;
    const std::uint64_t fits = kBatch - (from - batch_from_);
    if (k > fits) k = fits;
    const auto at = static_cast<std::size_t>(from - batch_from_);
    AddPiece(false, at, static_cast<std::size_t>(k));
    batch_span_ = at + k;
    from += k;
    len -= k;
  }
  return 0;
}

// The last len bytes of the carried piece p, skip bytes into it, into the
// batch beside the moved ones.
int Applier::PutCarried(const Piece& p, std::uint64_t skip, std::uint64_t len) {
  while (len > 0) {
    if (limit_ <= pos_ && Mark() != 0) return -1;
    if ((pieces_ == sys::kMaxPieces || carry_used_ == kBatch) && Flush() != 0) return -1;
    std::uint64_t k = len < limit_ - pos_ ? len : limit_ - pos_;
    if (k > kBatch - carry_used_) k = kBatch - carry_used_;
    const auto n = static_cast<std::size_t>(k);
    unsigned char* to = carry_.get() + carry_used_;
    if (p.bytes)
      std::memcpy(to, p.bytes + skip, n);
    else if (ReadExact(jfd_, to, n, p.at + skip) != 0)
      return -1;
    AddPiece(true, carry_used_, n);
    carry_used_ += n;
    skip += k;
    len -= k;
  }
  return 0;
}

int Applier::Flush() {
  if (batch_len_ == 0) return 0;
  const auto span = static_cast<std::size_t>(batch_span_);
  if (span > 0 && ReadExact(moved_fd_, buf_.get(), span, batch_from_) != 0) return -1;
  ::iovec v[sys::kMaxPieces];
  for (int i = 0; i < pieces_; ++i)
    v[i] = ::iovec{(piece_carried_[i] ? carry_ : buf_).get() + piece_at_[i], piece_len_[i]};
  const std::int64_t w = sys::PWriteV(moved_fd_, v, pieces_, pos_ - batch_len_);
  if (w != static_cast<std::int64_t>(batch_len_)) return WriteFailed(w);
  batch_len_ = batch_span_ = 0;
  carry_used_ = 0;
  pieces_ = 0;
  return 0;
}

// Everything below pos_ made durable and marked; the writing may then go
// up to the source of the first byte still to move.
int Applier::Mark() {
  if (Flush() != 0) return -1;
  if (sys::Sync(moved_fd_) != 0) return Fail(ERR_BAD_FILE);
  if (marks_.Write(marks_fd_.get(), pos_) != 0 || ahead_.SourceAt(pos_, &limit_) != 0) return -1;
  return limit_ > pos_ ? 0 : Fail(ERR_BAD_FILE);
}

}  // namespace

int ApplyWithMoves(int fd, const char* journal_path, std::uint64_t end, std::uint32_t files,
                   std::uint32_t heads_crc, bool verify) {
  // The count comes from disk: no more records than their heads could fill.
  if (end < kRecordsAtWithMoves || files > (end - kRecordsAtWithMoves) / (kHeadFixed + 1))
    return Fail(ERR_BAD_FILE);
  MemPtr<char> dir = DirPart(journal_path);
  if (!dir) return Fail(ERR_NO_MEMORY);
  // Every file opened and every record checked before a byte is written.
  Layout layout;
  Targets targets;
  if (Check(fd, dir.get(), end, files, heads_crc, verify, targets, &layout) != 0) return -1;
  Applier applier(fd, layout, targets);
  return applier.Run(journal_path, dir.get(), files);
}

}  // namespace purlex::maint::records
