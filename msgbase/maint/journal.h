// The journal through which pack and repair change an area's files in
// place: the whole new contents of each file are written beside the area
// and committed to disk before a byte of the area changes; then they are
// copied back into the very files (the same inodes), and the journal goes.
// A crash before the commit leaves the area as it was (the journal is
// thrown away); after it, the copy is done again until it is whole.
//
// Layout, little-endian: "PXJOURN2"; records, each of u32 name length, the
// name (its last component: the file lies beside the journal), u64 offset
// in the file, u64 data length, u64 length the file is cut to afterwards
// (all ones: not cut), u32 CRC-32C of the data, and the data; then the
// commit trailer of "PXCOMMIT", u32 record count, u64 offset of the
// trailer, u32 CRC-32C of the record heads.  ("PXJOURN1": the same, with CRC-32.)
//
// A journal that moves bytes within a file ("PXJOURN3") has two marks of
// that progress after its magic, and a u32 kind after each record's CRC:
// the data is either the bytes themselves, or a table of moves, each from
// further up the same file, or of such moves and pieces the record carries
// (see journal_records.h).  Moves are made in
// place after the commit; a mark made durable between them says how far
// they are, and no byte is written above the source of the first move
// still to make, so that a crash at any point can go on from the last
// mark.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/memory.h"

namespace purlex::maint {

inline constexpr std::uint64_t kNoCut = ~std::uint64_t{0};
// The trailer that seals a journal (and an undo record): "PXCOMMIT", u32
// record count, u64 offset of the trailer, u32 CRC-32C of the record heads.
inline constexpr char kCommit[8] = {'P', 'X', 'C', 'O', 'M', 'M', 'I', 'T'};
inline constexpr std::size_t kTrailerSize = 24;

class JournalWriter {
 public:
  JournalWriter() = default;
  ~JournalWriter();  // an uncommitted journal is removed
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  enum Format { kPlain, kWithMoves };
  // Every step: 0, or -1 with msgbaseerr (ERR_NO_DISK_SPACE, ERR_BAD_FILE,
  // ERR_NO_MEMORY).
  int Create(const char* journal_path, Format format = kPlain);
  // No journal: every file's bytes go straight into it, and each file is
  // committed to disk at its EndFile.  For a job whose undo record (see
  // undo.h) already stands for the journal; Commit and Apply do nothing.
  int CreateInPlace();
  // Bytes for target from offset on follow; the file is cut to cut_to
  // after they are copied (kNoCut: left as long as it is).
  int BeginFile(const char* target, std::uint64_t offset);
  int Write(const void* data, std::size_t n);
  // n bytes at `at` of the file fd, read straight into the journal's
  // buffer (ERR_BAD_FILE when the file ends before).
  int WriteFrom(int fd, std::uint64_t at, std::uint64_t n);
  // With kWithMoves: the bytes of target from offset on are bytes of the
  // same file from further up, each Move naming where n more come from.
  // Every move's source lies above where it goes, and sources ascend.
  int BeginMoves(const char* target, std::uint64_t offset);
  int Move(std::uint64_t from, std::uint64_t n);
  // With kWithMoves: the same, but pieces that Carry bytes in the journal
  // itself may come between the moves (a frame's new header before its
  // moved data): one record and one batched write for many small pieces.
  int BeginPieces(const char* target, std::uint64_t offset);
  int Carry(const void* data, std::size_t n);
  int CarryFrom(int fd, std::uint64_t at, std::uint64_t n);
  int EndFile(std::uint64_t cut_to);
  // The trailer, then the journal and its directory committed to disk.
  int Commit();
  // Copies every file back into place, commits each, removes the journal.
  int Apply();
  // Bytes of the current file's data so far.
  std::uint64_t file_bytes() const { return data_len_; }

 private:
  int Flush();
  int BeginRecord(const char* target, std::uint64_t offset, std::uint32_t kind);
  int PutMove();
  int CarryHead(std::uint64_t n);
  int BeginInPlace(const char* target, std::uint64_t offset);
  int EndInPlace(std::uint64_t cut_to);
  int Took(std::size_t n);  // n bytes more in the buffer

  MemPtr<char> path_;
  int fd_ = -1;
  bool in_place_ = false;
  int target_fd_ = -1;  // in place: the file being written
  bool committed_ = false;
  MemPtr<unsigned char> buf_;
  std::size_t buf_used_ = 0;
  std::uint64_t at_ = 0;  // journal bytes written or buffered
  std::uint64_t head_at_ = 0;
  std::uint64_t offset_ = 0;
  std::uint64_t data_len_ = 0;
  std::uint32_t data_crc_ = 0;
  std::uint32_t heads_crc_ = 0;
  std::uint32_t files_ = 0;
  bool with_moves_ = false;
  std::uint32_t kind_ = 0;
  std::size_t name_len_ = 0;
  std::uint64_t move_from_ = 0, move_len_ = 0;  // the move not yet in the table
};

// Finishes what a job that died left: a committed journal is copied back
// and removed, an uncommitted one removed.  The caller holds the area's
// lock.  0 when nothing is left (or there was nothing); -1 with msgbaseerr.
int FinishJournal(const char* journal_path);

// The CRC-32C of the first len bytes of the file: 0, or -1 with msgbaseerr.
int SumFile(int fd, std::uint64_t len, std::uint32_t* crc);

// Commits the entry of path in its directory to disk: 0, or -1 with msgbaseerr.
int SyncDirOf(const char* path);

// Copies len bytes at from_at of one file into another at to_at, inside
// the kernel where it can, else through a buffer.  0, or -1 with msgbaseerr
// (ERR_NO_DISK_SPACE, ERR_BAD_FILE, ERR_NO_MEMORY).
int CopyBytes(int from_fd, std::uint64_t from_at, std::uint64_t len, int to_fd,
              std::uint64_t to_at);

// The directory part of path with its slash ("" for none); null when the
// heap refuses.
MemPtr<char> DirPart(const char* path);
// "%s%s": a path and what follows; null when the heap refuses.
MemPtr<char> JoinPath(const char* a, const char* b);

// The journal of the area at path whose lock is on byte 0 of the file
// path + lock_ext: "BASE.sqd-journal", "BASE.jhr-journal".
MemPtr<char> JournalName(const char* path, const char* lock_ext);
// Finishes that journal; the drivers call this right after they take the
// area's lock.
int FinishAreaJournal(const char* path, const char* lock_ext);
// At open, when no lock is held: takes the lock on a descriptor of its own
// for the work when a journal is there; nothing is done (and no lock
// taken) when there is none.
int FinishAreaJournalAtOpen(const char* path, const char* lock_ext);

// The same for a Quimb base at path (without extension).
MemPtr<char> QuimbJournalName(const char* path);

// Finishes the journal of the Quimb base at path; the driver calls this
// right after it takes the base's lock.
int QuimbFinishJournal(const char* path);
// At open, when no lock is held: takes the lock on a descriptor of its own
// for the work when a journal is there.  Nothing is done (and no lock
// taken) when there is none.
int QuimbFinishJournalAtOpen(const char* path);

}  // namespace purlex::maint
