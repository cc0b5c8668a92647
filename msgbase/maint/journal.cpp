/*
 * Builds a journal of file changes, commits it, and copies it into the target files, so that an
 * interrupted job can be finished later. A JournalWriter gathers bytes in one buffer: each target
 * gets a Begin call, its data and EndFile; Commit then seals the records with a trailer, and Apply
 * copies them back through Finish. FinishJournal takes the same path for a journal found on disk,
 * but checks the data sums first. Finish removes the journal once every record is in place, or
 * when it holds no fitting trailer. In in-place mode the same calls write straight to the targets,
 * and Commit and Apply have nothing to do.
 */
#include "msgbase/maint/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/journal_records.h"
#include "msgbase/maint/maint.h"
#include "msgbase/maint/undo.h"
#include "support/codec.h"
#include "support/crc32.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::maint {

namespace records {

// A short write (r of 0 or more) is taken as a full disk without looking at errno, which is only
// meaningful when r is negative. Callers whose failed call is not a write pass -1 so that errno
// decides.
int WriteFailed(std::int64_t r) {
  const bool full = r >= 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
  SetError(full ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  return -1;
}

// A short read is as much a failure as an error: a caller gets all n bytes or -1.
int ReadExact(int fd, void* buf, std::size_t n, std::uint64_t at) {
  if (sys::PRead(fd, buf, n, at) == static_cast<std::int64_t>(n)) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

// On disk a record is a 4-byte name length, the name, a fixed tail and then the data. Only the
// head is read here; *at moves past the data to the next record, and *heads_crc runs on over name
// and tail in the order BeginRecord and EndFile summed them.
int ReadRecord(int fd, std::uint64_t end, bool with_kind, std::uint64_t* at, Record* r, Sum sum,
               std::uint32_t* heads_crc) {
  unsigned char head[kHeadFixed + kKindSize];
  const std::size_t tail = kHeadTail + (with_kind ? kKindSize : 0);
  if (*at + 4 > end || ReadExact(fd, head, 4, *at) != 0) return -1;
  const std::uint32_t name_len = codec::GetU32(head);
  // The length comes from disk, so it is bounded before it sizes the read into r->name and places
  // the terminator.
  if (name_len == 0 || name_len > kNameMax || *at + 4 + tail + name_len > end) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (ReadExact(fd, r->name, name_len, *at + 4) != 0 ||
      ReadExact(fd, head + 4, tail, *at + 4 + name_len) != 0)
    return -1;
  r->name[name_len] = '\0';
  r->offset = GetU64(head + 4);
  r->data_len = GetU64(head + 12);
  r->cut_to = GetU64(head + 20);
  r->crc = codec::GetU32(head + 28);
  // A journal without kinds holds plain bytes only, so its records are given kBytes.
  r->kind = with_kind ? codec::GetU32(head + 32) : kBytes;
  r->data_at = *at + 4 + tail + name_len;
  // The check above leaves data_at no greater than end, so the subtraction cannot wrap, where
  // adding a huge data_len from disk could. A name with a slash is refused because targets must
  // lie in the journal's own directory. A kMoves record is nothing but whole entries; kPieces has
  // carried bytes between them, so its length need not be a multiple.
  if (r->data_len > end - r->data_at || std::memchr(r->name, '/', name_len) || r->kind > kPieces ||
      (r->kind == kMoves && r->data_len % kMoveSize)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  *heads_crc = sum(*heads_crc, reinterpret_cast<const unsigned char*>(r->name), name_len);
  *heads_crc = sum(*heads_crc, head + 4, tail);
  *at = r->data_at + r->data_len;
  return 0;
}

// With to_fd negative the bytes are only read and summed; with crc null they are only copied. The
// sum continues from the value in *crc, so the caller sets it to 0 at the start and may spread one
// sum over several calls.
int Stream(int from_fd, std::uint64_t from_at, std::uint64_t len, int to_fd, std::uint64_t to_at,
           Sum sum, std::uint32_t* crc) {
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (std::uint64_t done = 0; done < len;) {
    const std::size_t n = static_cast<std::size_t>(len - done < kBlock ? len - done : kBlock);
    if (ReadExact(from_fd, buf.get(), n, from_at + done) != 0) return -1;
    if (crc) *crc = sum(*crc, buf.get(), n);
    if (to_fd >= 0) {
      const std::int64_t w = sys::PWrite(to_fd, buf.get(), n, to_at + done);
      if (w != static_cast<std::int64_t>(n)) return WriteFailed(w);
    }
    done += n;
  }
  return 0;
}

}  // namespace records

namespace {

using namespace records;
using Fd = sys::UniqueFd;

// The kernel copies in larger steps: it needs no buffer of ours.
constexpr std::size_t kCopyBlock = 64u << 20;

// Gives "x.sqd" for "base/x.sqd", and the whole path when it has no slash.
const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Copies one record into its file beside the journal.
int ApplyRecord(int jfd, const char* dir, const Record& r) {
  MemPtr<char> target = JoinPath(dir, r.name);
  if (!target) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  // The file is created if missing but not truncated: bytes outside the record's range stay as
  // they are unless cut_to says otherwise.
  Fd fd(sys::Open(target.get(), sys::kReadWrite | sys::kCreate));
  if (fd.get() < 0) {
    SetError(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  if (CopyBytes(jfd, r.data_at, r.data_len, fd.get(), r.offset) != 0) return -1;
  if (r.cut_to != kNoCut && sys::SetLength(fd.get(), r.cut_to) != 0) return WriteFailed(-1);
  // The target must be on disk before Finish removes the journal, or a crash could leave neither
  // copy whole.
  if (sys::Sync(fd.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// Whether the journal at fd ends in a commit trailer that fits it (1,
// with the record count) or not (0); -1 with msgbaseerr when the trailer
// cannot be read: a journal whose copy may have begun is not to be taken
// for one never committed, and dropped.
int Committed(int fd, std::uint64_t len, std::uint32_t* files, std::uint32_t* heads_crc) {
  // The trailer is the commit mark, the record count at 8, its own position at 12 (low half) and
  // 16 (high half), and the sum of the heads at 20. The position must match where the trailer was
  // found, which ties it to this file length.
  unsigned char t[kTrailerSize];
  if (len < sizeof kMagic + kTrailerSize) return 0;
  if (ReadExact(fd, t, sizeof t, len - kTrailerSize) != 0) return -1;
  const std::uint64_t trailer_at = static_cast<std::uint64_t>(codec::GetU32(t + 12)) |
                                   (static_cast<std::uint64_t>(codec::GetU32(t + 16)) << 32);
  if (std::memcmp(t, kCommit, sizeof kCommit) != 0 || trailer_at != len - kTrailerSize) return 0;
  *files = codec::GetU32(t + 8);
  *heads_crc = codec::GetU32(t + 20);
  return 1;
}

// Copies every record of a committed journal into place: all are checked
// first, so that a journal damaged since its commit changes nothing.
int ApplyJournal(int fd, const char* journal_path, std::uint64_t len, std::uint32_t files,
                 std::uint32_t heads_crc, bool verify) {
  char magic[sizeof kMagic];
  if (ReadExact(fd, magic, sizeof magic, 0) != 0) return -1;
  // Records must end exactly where the trailer starts.
  const std::uint64_t end = len - kTrailerSize;
  // The first bytes choose the reader: undo journals and journals with moves have their own, and
  // the two plain formats differ here only in the checksum they use. An unknown mark leaves sum
  // null and is refused below.
  if (std::memcmp(magic, kUndoMagic, sizeof magic) == 0)
    return ApplyUndo(fd, journal_path, end, files, heads_crc);
  if (std::memcmp(magic, kMagicMoves, sizeof magic) == 0)
    return ApplyWithMoves(fd, journal_path, end, files, heads_crc, verify);
  const Sum sum = std::memcmp(magic, kMagic, sizeof magic) == 0        ? Crc32c
                  : std::memcmp(magic, kMagicCrc32, sizeof magic) == 0 ? Crc32
                                                                       : nullptr;
  // The count comes from disk: no more records than their heads could fill.
  if (!sum || files > (end - sizeof kMagic) / (kHeadFixed + 1)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  MemArray<Record> records;
  if (!records.Reserve(files ? files : 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  std::uint64_t at = sizeof kMagic;
  std::uint32_t crc = 0;
  for (std::uint32_t i = 0; i < files; ++i) {
    Record r;
    if (ReadRecord(fd, end, false, &at, &r, sum, &crc) != 0) return -1;
    std::uint32_t data_crc = r.crc;
    // The argument resets data_crc to 0 and passes its address, so the sum starts afresh. Without
    // verify, data_crc keeps the stored value and the comparison below passes without reading the
    // data.
    if (verify && Stream(fd, r.data_at, r.data_len, -1, 0, sum, &(data_crc = 0)) != 0) return -1;
    if (data_crc != r.crc) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    records.PushBack(r);
  }
  // Bytes left between the last record and the trailer, or heads that do not add up to the
  // trailer's sum, refuse the whole journal before any target is opened.
  if (at != end || crc != heads_crc) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  MemPtr<char> dir = DirPart(journal_path);
  if (!dir) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  // Records hold absolute offsets and lengths, so copying them again after an interrupted run
  // gives the same files.
  for (const Record& r : records)
    if (ApplyRecord(fd, dir.get(), r) != 0) return -1;
  return 0;
}

// Declared ahead because JournalWriter::Apply calls it before its definition.
int Finish(const char* journal_path, bool verify);

}  // namespace

// Creating or removing a file changes its directory, and syncing the file alone does not make that
// change last.
int SyncDirOf(const char* path) {
  MemPtr<char> dir = DirPart(path);
  if (!dir) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  if (sys::SyncDir(dir.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// Passing -1 as the destination makes Stream read and sum without writing. A file shorter than len
// fails.
int SumFile(int fd, std::uint64_t len, std::uint32_t* crc) {
  *crc = 0;
  return Stream(fd, 0, len, -1, 0, Crc32c, crc);
}

// Lets the kernel copy, in steps of at most 64 MiB: 150 MiB is asked for as 64, 64 and 22. A step
// that copies less than asked just moves done on by what was copied.
int CopyBytes(int from_fd, std::uint64_t from_at, std::uint64_t len, int to_fd,
              std::uint64_t to_at) {
  std::uint64_t done = 0;
  while (done < len) {
    const std::size_t n =
        static_cast<std::size_t>(len - done < kCopyBlock ? len - done : kCopyBlock);
    const std::int64_t w = sys::CopyRange(from_fd, from_at + done, to_fd, to_at + done, n);
    // These errors mean the kernel cannot copy between these files, not that the data is bad;
    // Stream then does the rest, starting from done rather than from the beginning.
    if (w < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
      break;
    if (w <= 0) {
      // Nothing copied and no error: the source ends before len.
      if (w == 0) SetError(ERR_BAD_FILE);
      return w == 0 ? -1 : WriteFailed(w);
    }
    done += static_cast<std::uint64_t>(w);
  }
  if (done == len) return 0;
  return Stream(from_fd, from_at + done, len - done, to_fd, to_at + done);
}

// Keeps the trailing slash: "base/x.sqd-journal" gives "base/", and a path without a slash gives
// an empty string. JoinPath relies on this, as it puts no separator between its parts. Null when
// memory runs out.
MemPtr<char> DirPart(const char* path) {
  const std::size_t n = static_cast<std::size_t>(LastComponent(path) - path);
  MemPtr<char> dir(static_cast<char*>(MemAlloc(n + 1)));
  if (!dir) return dir;
  std::memcpy(dir.get(), path, n);
  dir.get()[n] = '\0';
  return dir;
}

// Plain concatenation; with an empty b it serves as a heap copy of a. The nb + 1 brings the
// terminator along.
MemPtr<char> JoinPath(const char* a, const char* b) {
  const std::size_t na = std::strlen(a), nb = std::strlen(b);
  MemPtr<char> out(static_cast<char*>(MemAlloc(na + nb + 1)));
  if (!out) return out;
  std::memcpy(out.get(), a, na);
  std::memcpy(out.get() + na, b, nb + 1);
  return out;
}

// A journal that was not committed is removed, since no target has been touched on its account. A
// committed one stays, so that a later FinishJournal can complete it.
JournalWriter::~JournalWriter() {
  if (fd_ >= 0) sys::Close(fd_);
  if (target_fd_ >= 0) sys::Close(target_fd_);
  if (path_ && !committed_) {
    ErrorKeeper keep;
    (void)sys::Remove(path_.get());
  }
}

int JournalWriter::Create(const char* journal_path, Format format) {
  path_ = JoinPath(journal_path, "");
  buf_.reset(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (!path_ || !buf_) {
    path_.reset();
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  // A journal left by a job that died was finished before this one began;
  // one found now belongs to nobody we know of, so it is not ours to drop.
  fd_ = sys::Open(path_.get(), sys::kReadWrite | sys::kCreate | sys::kExclusive);
  if (fd_ < 0) {
    // Clearing path_ keeps the destructor from removing a journal that this writer did not create.
    path_.reset();
    SetError(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  with_moves_ = format == kWithMoves;
  if (!with_moves_) return Write(kMagic, sizeof kMagic);
  // The marks of progress start out as no sound mark: nothing moved yet.
  const unsigned char marks[2 * kMarkSize] = {};
  return Write(kMagicMoves, sizeof kMagicMoves) != 0 ? -1 : Write(marks, sizeof marks);
}

// Sets neither path_ nor fd_, so the destructor has no journal to remove. Changes reach the
// targets as the buffer is flushed, not at Apply.
int JournalWriter::CreateInPlace() {
  buf_.reset(static_cast<unsigned char*>(MemAlloc(kBlock)));
  if (!buf_) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  in_place_ = true;
  return 0;
}

int JournalWriter::Flush() {
  if (buf_used_ == 0) return 0;
  // The buffer holds the last buf_used_ bytes counted, so it belongs that far back from the
  // current end. With at_ 70000 and 5000 bytes buffered it goes to 65000; in place, with offset_
  // 1000 and data_len_ and buf_used_ both 300, it goes to 1000.
  const std::uint64_t at = in_place_ ? offset_ + data_len_ - buf_used_ : at_ - buf_used_;
  const std::int64_t w = sys::PWrite(in_place_ ? target_fd_ : fd_, buf_.get(), buf_used_, at);
  if (w != static_cast<std::int64_t>(buf_used_)) return WriteFailed(w);
  buf_used_ = 0;
  return 0;
}

// Accounts for n bytes the caller has already placed at buf_ + buf_used_, so the sum must be taken
// before buf_used_ moves. A full buffer is flushed at once, which leaves the loops in Write and
// WriteFrom with room on their next turn.
int JournalWriter::Took(std::size_t n) {
  if (!in_place_) data_crc_ = Crc32c(data_crc_, buf_.get() + buf_used_, n);
  data_len_ += n;
  buf_used_ += n;
  at_ += n;
  return buf_used_ == kBlock ? Flush() : 0;
}

int JournalWriter::Write(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const std::size_t room = kBlock - buf_used_;
    const std::size_t k = n < room ? n : room;
    std::memcpy(buf_.get() + buf_used_, p, k);
    if (Took(k) != 0) return -1;
    p += k;
    n -= k;
  }
  return 0;
}

// Reads straight into the writer's buffer, which spares a second buffer and a copy.
int JournalWriter::WriteFrom(int fd, std::uint64_t at, std::uint64_t n) {
  while (n > 0) {
    const std::size_t room = kBlock - buf_used_;
    const std::size_t k = static_cast<std::size_t>(n < room ? n : room);
    if (ReadExact(fd, buf_.get() + buf_used_, k, at) != 0 || Took(k) != 0) return -1;
    at += k;
    n -= k;
  }
  return 0;
}

int JournalWriter::BeginFile(const char* target, std::uint64_t offset) {
  if (in_place_) return BeginInPlace(target, offset);
  return BeginRecord(target, offset, kBytes);
}

int JournalWriter::BeginMoves(const char* target, std::uint64_t offset) {
  // A journal created without moves stores no kind in its records, so a reader would take the
  // entries for plain bytes.
  if (in_place_ || !with_moves_) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return BeginRecord(target, offset, kMoves);
}

int JournalWriter::BeginPieces(const char* target, std::uint64_t offset) {
  if (in_place_ || !with_moves_) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return BeginRecord(target, offset, kPieces);
}

// Writes the head with a blank tail, because length and sum are not known until the data has
// passed. head_at_ and name_len_ tell EndFile where to fill it in.
int JournalWriter::BeginRecord(const char* target, std::uint64_t offset, std::uint32_t kind) {
  const char* name = LastComponent(target);
  const std::size_t name_len = std::strlen(name);
  if (name_len == 0 || name_len > kNameMax) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  unsigned char head[kHeadFixed + kKindSize] = {};
  codec::PutU32(head, static_cast<std::uint32_t>(name_len));
  if (Flush() != 0) return -1;
  head_at_ = at_;
  name_len_ = name_len;
  // The tail is written again, whole, at EndFile.
  const std::size_t tail = kHeadTail + (with_moves_ ? kKindSize : 0);
  if (Write(head, 4) != 0 || Write(name, name_len) != 0 || Write(head + 4, tail) != 0) return -1;
  heads_crc_ = Crc32c(heads_crc_, reinterpret_cast<const unsigned char*>(name), name_len);
  // Reset only after the head is written: Took counted the head's bytes too, and they are no part
  // of the record's data.
  data_len_ = 0;
  data_crc_ = 0;
  offset_ = offset;
  kind_ = kind;
  return 0;
}

// Holds back the latest range so that adjoining ones become a single entry. Move(100, 50) then
// Move(150, 30) is kept as 100 and 80; a following Move(200, 10) writes that entry out and is held
// in its turn.
int JournalWriter::Move(std::uint64_t from, std::uint64_t n) {
  if (n == 0) return 0;
  if (move_len_ > 0 && move_from_ + move_len_ == from) {
    move_len_ += n;
    return 0;
  }
  if (PutMove() != 0) return -1;
  move_from_ = from;
  move_len_ = n;
  return 0;
}

// Writes the held range as its source offset and length, 8 bytes each. A move_len_ of 0 means
// nothing is held.
int JournalWriter::PutMove() {
  if (move_len_ == 0) return 0;
  unsigned char e[kMoveSize];
  PutU64(e, move_from_);
  PutU64(e + 8, move_len_);
  move_len_ = 0;
  return Write(e, sizeof e);
}

// The head of a carried piece of n bytes, which follow it.
int JournalWriter::CarryHead(std::uint64_t n) {
  if (kind_ != kPieces) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // The held move comes before this piece in the target, so it must be written first to keep the
  // pieces in order.
  if (PutMove() != 0) return -1;
  unsigned char e[kMoveSize];
  // kCarried stands where a move has its source offset; that is how the two sorts of entry are
  // told apart.
  PutU64(e, kCarried);
  PutU64(e + 8, n);
  return Write(e, sizeof e);
}

// An empty piece leaves no entry at all, here and in CarryFrom.
int JournalWriter::Carry(const void* data, std::size_t n) {
  if (n == 0) return 0;
  return CarryHead(n) != 0 ? -1 : Write(data, n);
}

int JournalWriter::CarryFrom(int fd, std::uint64_t at, std::uint64_t n) {
  if (n == 0) return 0;
  return CarryHead(n) != 0 ? -1 : WriteFrom(fd, at, n);
}

int JournalWriter::BeginInPlace(const char* target, std::uint64_t offset) {
  // Flush writes to target_fd_, so whatever is buffered must go out before that descriptor is
  // replaced.
  if (Flush() != 0) return -1;
  target_fd_ = sys::Open(target, sys::kReadWrite | sys::kCreate);
  if (target_fd_ < 0) {
    SetError(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
    return -1;
  }
  data_len_ = 0;
  offset_ = offset;
  return 0;
}

int JournalWriter::EndInPlace(std::uint64_t cut_to) {
  if (Flush() != 0) return -1;
  if (cut_to != kNoCut && sys::SetLength(target_fd_, cut_to) != 0) return WriteFailed(-1);
  // The result is kept so that the descriptor is closed whether or not the sync succeeded.
  const int synced = sys::Sync(target_fd_);
  sys::Close(target_fd_);
  target_fd_ = -1;
  if (synced != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

int JournalWriter::EndFile(std::uint64_t cut_to) {
  if (in_place_) return EndInPlace(cut_to);
  // The last held move counts towards data_len_ and data_crc_, so it goes out before they are
  // stored. The flush also puts the blank tail on disk first; flushed later, it would overwrite
  // the real one.
  if ((kind_ != kBytes && PutMove() != 0) || Flush() != 0) return -1;
  unsigned char tail[kHeadTail + kKindSize];
  PutU64(tail, offset_);
  PutU64(tail + 8, data_len_);
  PutU64(tail + 16, cut_to);
  codec::PutU32(tail + 24, data_crc_);
  codec::PutU32(tail + 28, kind_);
  const std::size_t n = kHeadTail + (with_moves_ ? kKindSize : 0);
  const std::int64_t w = sys::PWrite(fd_, tail, n, head_at_ + 4 + name_len_);
  if (w != static_cast<std::int64_t>(n)) return WriteFailed(w);
  // The name went into this sum at BeginRecord and the tail goes in now, the order in which
  // ReadRecord sums them.
  heads_crc_ = Crc32c(heads_crc_, tail, n);
  ++files_;
  return 0;
}

int JournalWriter::Commit() {
  if (in_place_) return 0;
  // The records reach the disk before the trailer that vouches for them.
  if (Flush() != 0) return -1;
  if (sys::Sync(fd_) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  unsigned char t[kTrailerSize];
  std::memcpy(t, kCommit, sizeof kCommit);
  codec::PutU32(t + 8, files_);
  // at_ is where the trailer itself will lie, split into two halves: a position of 0x100000010 is
  // stored as 0x10 and 1. Committed puts them together again and compares.
  codec::PutU32(t + 12, static_cast<std::uint32_t>(at_));
  codec::PutU32(t + 16, static_cast<std::uint32_t>(at_ >> 32));
  codec::PutU32(t + 20, heads_crc_);
  const std::int64_t w = sys::PWrite(fd_, t, sizeof t, at_);
  if (w != static_cast<std::int64_t>(sizeof t)) return WriteFailed(w);
  if (sys::Sync(fd_) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // The journal's own directory entry has to last before Apply changes a target, or a crash could
  // leave half-copied files and no journal to finish them from.
  if (SyncDirOf(path_.get()) != 0) return -1;
  committed_ = true;
  return 0;
}

// Commit must have succeeded first: Finish would take a journal without its trailer for one never
// committed, remove it and return 0 with nothing copied.
int JournalWriter::Apply() {
  if (in_place_) return 0;
  sys::Close(fd_);
  fd_ = -1;
  buf_.reset();  // the copy back has buffers of its own
  // Just written and committed by us: read once, for the copy.  A copy
  // that fails is tried once more before the next open is left to finish.
  // The first may have failed only at making the removal last, which the
  // second, finding no journal, would not see: the directory is synced
  // again.
  if (Finish(path_.get(), false) == 0) return 0;
  // The second try may set another error; the caller is given the one that began the trouble.
  const word first = msgbaseerr;
  if (Finish(path_.get(), false) == 0 && SyncDirOf(path_.get()) == 0) return 0;
  SetError(first);
  return -1;
}

namespace {

// Returns 0 when there is no journal, so it may be called whether or not a job left one. When
// applying fails the journal stays where it is for another try.
int Finish(const char* journal_path, bool verify) {
  sys::FileInfo info;
  if (sys::Stat(journal_path, &info) != 0) {
    if (errno == ENOENT) return 0;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // The inner block closes the journal's descriptor before the file is removed.
  std::int64_t len;
  {
    Fd fd(sys::Open(journal_path, sys::kRead));
    if (fd.get() < 0 || (len = sys::FileLength(fd.get())) < 0) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    std::uint32_t files = 0, heads_crc = 0;
    const int committed = Committed(fd.get(), static_cast<std::uint64_t>(len), &files, &heads_crc);
    if (committed < 0 ||
        (committed > 0 && ApplyJournal(fd.get(), journal_path, static_cast<std::uint64_t>(len),
                                       files, heads_crc, verify) != 0))
      return -1;
  }
  // Applied, or never committed (the area was not touched): it goes.
  if (sys::Remove(journal_path) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // Were the removal lost in a crash, the old journal would come back and be copied over whatever
  // was written since.
  return SyncDirOf(journal_path);
}

}  // namespace

// What a dead job left is checked through before it is copied back.
int FinishJournal(const char* journal_path) { return Finish(journal_path, true); }

namespace {

// The journal's name without a heap block (the drivers ask on every lock,
// where an allocation failing must not fail the lock); false when the path
// is longer than any the system takes.
bool JournalNameIn(const char* path, const char* lock_ext, char (&out)[4096]) {
  // For "base/x" and ".sqd" this gives "base/x.sqd-journal". snprintf returns the length the full
  // name needs, so a value of sizeof out or more means it was cut short.
  const int n = std::snprintf(out, sizeof out, "%s%s-journal", path, lock_ext);
  return n > 0 && static_cast<std::size_t>(n) < sizeof out;
}

}  // namespace

// Null both when the path is too long and when memory runs out.
MemPtr<char> JournalName(const char* path, const char* lock_ext) {
  char name[4096];
  if (!JournalNameIn(path, lock_ext, name)) return MemPtr<char>();
  return JoinPath(name, "");
}

// Takes no lock itself, unlike FinishAreaJournalAtOpen. A path too long to name a journal counts
// as having none.
int FinishAreaJournal(const char* path, const char* lock_ext) {
  char journal[4096];
  if (!JournalNameIn(path, lock_ext, journal)) return 0;
  return FinishJournal(journal);
}

int FinishAreaJournalAtOpen(const char* path, const char* lock_ext) {
  char journal[4096];
  if (!JournalNameIn(path, lock_ext, journal)) return 0;
  sys::FileInfo info;
  // Looked for without the lock, so an open that finds no journal does not wait for one.
  if (sys::Stat(journal, &info) != 0) {
    if (errno == ENOENT) return 0;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  MemPtr<char> lock_file = JoinPath(path, lock_ext);
  if (!lock_file) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  // A job may be at work on it right now: only its lock tells.
  FileLock lock;
  // The job that held the lock may have finished and removed its journal during the wait; Finish
  // looks again and then returns 0. The lock object lives until FinishJournal has returned.
  if (lock.Take(lock_file.get(), kDefaultLockWaitMs) != 0) return -1;
  return FinishJournal(journal);
}

// These three fix the extension at ".sqd", which names the file that is locked as well as forming
// part of the journal's name.
MemPtr<char> QuimbJournalName(const char* path) { return JournalName(path, ".sqd"); }
int QuimbFinishJournal(const char* path) { return FinishAreaJournal(path, ".sqd"); }
int QuimbFinishJournalAtOpen(const char* path) { return FinishAreaJournalAtOpen(path, ".sqd"); }

}  // namespace purlex::maint
