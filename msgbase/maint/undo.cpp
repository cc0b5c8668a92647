/*
 * Lets a job that changes files in place go back to what they were, by way of copies and a small
 * record that names each file and its copy. UndoGuard keeps the order: Backup makes the copies,
 * Seal commits them and then writes the record, the job does its work, and Done removes the
 * record. A guard destroyed between Seal and Done hands the record to FinishJournal. ApplyUndo
 * checks the copies a record names before it restores from them, looking for all names in the
 * record's own directory.
 */
#include "msgbase/maint/undo.h"

#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/maint/maint.h"
#include "support/codec.h"
#include "support/crc32.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::maint {
namespace {

constexpr std::size_t kNameMax = 255;
constexpr std::size_t kFilesMax = 4;
// The largest record of one file: two names with their lengths, 8 bytes of file length and 4 of
// sum, 530 in all. The buffers are sized by it, so it must grow with the format.
constexpr std::size_t kRecordMax = 4 + kNameMax + 4 + kNameMax + 8 + 4;

const char* LastComponent(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

struct Entry {
  char name[kNameMax + 1];
  char copy[kNameMax + 1];  // "" when the file was not there
  std::uint64_t len;
  std::uint32_t crc;
};

// Appends one length-prefixed name at out + *at.
bool PutName(const char* path, unsigned char* out, std::size_t* at) {
  // A null path is stored as an empty name, which for a copy means that the file was not there. A
  // real path with an empty last part, such as "dir/", is refused, so the two cannot be confused.
  const char* name = path ? LastComponent(path) : "";
  const std::size_t n = std::strlen(name);
  if (n > kNameMax || (path && n == 0)) return false;
  codec::PutU32(out + *at, static_cast<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) out[*at + 4 + i] = static_cast<unsigned char>(name[i]);
  *at += 4 + n;
  return true;
}

// Reads one length-prefixed name at *at of buf (end bytes long).
bool GetName(const unsigned char* buf, std::size_t end, std::size_t* at, char (&out)[kNameMax + 1],
             bool may_be_empty) {
  if (*at + 4 > end) return false;
  const std::uint32_t n = codec::GetU32(buf + *at);
  if (n > kNameMax || (n == 0 && !may_be_empty) || *at + 4 + n > end) return false;
  std::memcpy(out, buf + *at + 4, n);
  out[n] = '\0';
  *at += 4 + n;
  // Names are joined to the record's directory, so one with a slash in it is refused.
  return !std::memchr(out, '/', n);
}

int Fail(word err) {
  SetError(err);
  return -1;
}

// Reads and checks the records; every copy is there, as long as it was
// and with its sum.
int ReadEntries(int fd, const char* dir, std::uint64_t end, std::uint32_t files,
                std::uint32_t heads_crc, Entry (&entries)[kFilesMax]) {
  unsigned char buf[sizeof kUndoMagic + kFilesMax * kRecordMax];
  if (files > kFilesMax || end > sizeof buf) return Fail(ERR_BAD_FILE);
  const std::size_t n = static_cast<std::size_t>(end);
  if (sys::PRead(fd, buf, n, 0) != static_cast<std::int64_t>(n)) return Fail(ERR_BAD_FILE);
  if (Crc32c(0, buf + sizeof kUndoMagic, n - sizeof kUndoMagic) != heads_crc)
    return Fail(ERR_BAD_FILE);
  std::size_t at = sizeof kUndoMagic;
  for (std::uint32_t i = 0; i < files; ++i) {
    Entry& e = entries[i];
    if (!GetName(buf, n, &at, e.name, false) || !GetName(buf, n, &at, e.copy, true) || at + 12 > n)
      return Fail(ERR_BAD_FILE);
    e.len = codec::GetU32(buf + at) | (std::uint64_t{codec::GetU32(buf + at + 4)} << 32);
    e.crc = codec::GetU32(buf + at + 8);
    at += 12;
    if (!e.copy[0]) continue;
    MemPtr<char> copy = JoinPath(dir, e.copy);
    if (!copy) return Fail(ERR_NO_MEMORY);
    sys::UniqueFd c(sys::Open(copy.get(), sys::kRead));
    std::uint32_t crc = 0;
    if (c.get() < 0 || sys::FileLength(c.get()) != static_cast<std::int64_t>(e.len) ||
        SumFile(c.get(), e.len, &crc) != 0 || crc != e.crc)
      return Fail(ERR_BAD_FILE);
  }
  return at == n ? 0 : Fail(ERR_BAD_FILE);
}

// One file put back from its copy (or removed, when it was not there).
int PutBack(const char* dir, const Entry& e) {
  MemPtr<char> target = JoinPath(dir, e.name);
  MemPtr<char> copy = JoinPath(dir, e.copy);
  if (!target || !copy) return Fail(ERR_NO_MEMORY);
  if (!e.copy[0]) {
    // A file already gone is no error, so an undo that was cut short can be run again.
    if (sys::Remove(target.get()) != 0 && errno != ENOENT) return Fail(ERR_BAD_FILE);
    return SyncDirOf(target.get());
  }
  sys::UniqueFd c(sys::Open(copy.get(), sys::kRead));
  sys::UniqueFd t(sys::Open(target.get(), sys::kReadWrite | sys::kCreate));
  if (c.get() < 0 || t.get() < 0)
    return Fail(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
  if (CopyBytes(c.get(), 0, e.len, t.get(), 0) != 0) return -1;
  // The copy overwrites from offset 0, so a file that has grown still has its tail: one of 900
  // bytes that was 700 is cut to 700 here.
  if (sys::SetLength(t.get(), e.len) != 0 || sys::Sync(t.get()) != 0) return Fail(ERR_BAD_FILE);
  // The file may have been made anew here; its name must last before the record goes.
  return SyncDirOf(target.get());
}

}  // namespace

int WriteUndo(const char* record_path, std::span<const UndoFile> files) {
  unsigned char buf[sizeof kUndoMagic + kFilesMax * kRecordMax + kTrailerSize];
  if (files.size() > kFilesMax) return Fail(ERR_BAD_FILE);
  std::memcpy(buf, kUndoMagic, sizeof kUndoMagic);
  std::size_t at = sizeof kUndoMagic;
  for (const UndoFile& f : files) {
    if (!PutName(f.target, buf, &at) || !PutName(f.copy, buf, &at)) return Fail(ERR_BAD_FILE);
    codec::PutU32(buf + at, static_cast<std::uint32_t>(f.len));
    codec::PutU32(buf + at + 4, static_cast<std::uint32_t>(f.len >> 32));
    codec::PutU32(buf + at + 8, f.crc);
    at += 12;
  }
  // The sum leaves out the magic; ReadEntries sums the same range, so both must change together.
  const std::uint32_t heads = Crc32c(0, buf + sizeof kUndoMagic, at - sizeof kUndoMagic);
  std::memcpy(buf + at, kCommit, sizeof kCommit);
  codec::PutU32(buf + at + 8, static_cast<std::uint32_t>(files.size()));
  codec::PutU32(buf + at + 12, static_cast<std::uint32_t>(at));
  codec::PutU32(buf + at + 16, 0);
  codec::PutU32(buf + at + 20, heads);
  at += kTrailerSize;
  // A record already there makes this open fail, and the return comes before the Remove below, so
  // the older record stays.
  sys::UniqueFd fd(sys::Open(record_path, sys::kReadWrite | sys::kCreate | sys::kExclusive));
  if (fd.get() < 0) return Fail(errno == EACCES || errno == EPERM ? ERR_ACCESS : ERR_BAD_FILE);
  const std::int64_t w = sys::PWrite(fd.get(), buf, at, 0);
  int rc;
  // A write that came up short without an error is reported as a full disk.
  if (w != static_cast<std::int64_t>(at))
    rc = Fail(w >= 0 || errno == ENOSPC || errno == EDQUOT ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  else if (sys::Sync(fd.get()) != 0)
    rc = Fail(ERR_BAD_FILE);
  else
    rc = SyncDirOf(record_path);
  if (rc == 0) return 0;
  // Nothing of the area was changed yet: the record is not needed.
  ErrorKeeper keep;
  (void)sys::Remove(record_path);
  return -1;
}

int DropUndo(const char* record_path) {
  if (sys::Remove(record_path) != 0) return Fail(ERR_BAD_FILE);
  return SyncDirOf(record_path);
}

UndoGuard::~UndoGuard() {
  if (!sealed_) return;
  // The undo may run after a job has failed: the job's error code is kept, and the outcome of the
  // undo is dropped.
  ErrorKeeper keep;
  (void)FinishJournal(record_);
}

int UndoGuard::Backup(std::span<const File> files, Job& job) {
  if (files.size() > kMaxFiles) return Fail(ERR_BAD_FILE);
  for (const File& f : files) {
    // The entry keeps pointers, to the caller's name and into copies_, so the names must live
    // until Seal has written the record. A negative fd stands for a file that does not exist yet:
    // it gets no copy, and an undo removes it.
    UndoFile& u = undo_[files_];
    u = UndoFile{f.name, nullptr, 0, 0};
    if (f.fd >= 0) {
      if (BackupFile(f.fd, f.len, f.name, job, copies_[files_], &u.crc) != 0) return -1;
      u.copy = copies_[files_];
      u.len = f.len;
    }
    ++files_;
  }
  return 0;
}

int UndoGuard::Seal(Job& job) {
  // The copies must be on disk before the record that relies on them: ReadEntries refuses a record
  // whose copy is missing or incomplete. A failure here leaves sealed_ false, and the destructor
  // then does nothing.
  for (std::size_t i = 0; i < files_; ++i)
    if (undo_[i].copy && CommitBackup(undo_[i].target, undo_[i].copy, job) != 0) return -1;
  if (WriteUndo(record_, std::span<const UndoFile>(undo_, files_)) != 0) return -1;
  sealed_ = true;
  return 0;
}

int UndoGuard::Done() {
  // On failure the guard stays sealed, so its destructor still calls FinishJournal.
  if (DropUndo(record_) != 0) return -1;
  sealed_ = false;
  return 0;
}

int ApplyUndo(int fd, const char* record_path, std::uint64_t end, std::uint32_t files,
              std::uint32_t heads_crc) {
  MemPtr<char> dir = DirPart(record_path);
  if (!dir) return Fail(ERR_NO_MEMORY);
  Entry entries[kFilesMax];
  // The copies are all checked before the first file is touched, so a bad one leaves the area as
  // it was found. PutBack only reads them, so after a failure the undo can start over from the
  // first file.
  if (ReadEntries(fd, dir.get(), end, files, heads_crc, entries) != 0) return -1;
  for (std::uint32_t i = 0; i < files; ++i)
    if (PutBack(dir.get(), entries[i]) != 0) return -1;
  return 0;
}

}  // namespace purlex::maint
