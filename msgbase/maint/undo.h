// The undo record of a job that writes an area's files in place from
// copies it has made of them (repair keeps its backups anyway): while the
// record stands, the next open or lock puts every file back from its copy,
// so that a crash at any point leaves the area as it was; once the new
// files are on disk, it goes.  It lies under the journal's name, where
// every open and lock looks.
//
// Layout, little-endian: "PXUNDO01"; records, each of u32 name length, the
// file's name (beside the record), u32 length of its copy's name (0: the
// file was not there, and goes), the copy's name (beside it too), u64
// length, u32 CRC-32C of the copy; then the journal's commit trailer.
#pragma once

#include <cstdint>
#include <span>

namespace purlex::maint {

class Job;

inline constexpr char kUndoMagic[8] = {'P', 'X', 'U', 'N', 'D', 'O', '0', '1'};

struct UndoFile {
  const char* target;  // path of the area's file
  const char* copy;    // path of its copy; null when the file was not there
  std::uint64_t len;
  std::uint32_t crc;  // of the copy's len bytes
};

// Writes the record at record_path and commits it (and its directory) to
// disk.  0, or -1 with msgbaseerr (and no record left).
int WriteUndo(const char* record_path, std::span<const UndoFile> files);
// The new files are on disk: the record goes.  0, or -1 with msgbaseerr.
int DropUndo(const char* record_path);

// A job's in-place writes under an undo record: Backup() keeps a copy of
// each file beside it, Seal() commits the copies to disk and writes the
// record (what the job does in between overlaps the copies' way to the
// disk), Done() drops it once the new files are on disk.  A guard that goes before Done() puts the
// files back from their copies (or, when it cannot, leaves that to the next open or lock).
class UndoGuard {
 public:
  static constexpr std::size_t kMaxFiles = 3;
  struct File {
    int fd;  // -1: the file is not there (it is removed on rollback)
    std::uint64_t len;
    const char* name;
  };
  explicit UndoGuard(const char* record_path) : record_(record_path) {}
  ~UndoGuard();
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;

  // Every step: 0, or -1 with msgbaseerr.
  int Backup(std::span<const File> files, Job& job);
  int Seal(Job& job);
  int Done();
  // The path of the copy of file i (given to Backup), "" when it was not there.
  const char* copy(std::size_t i) const { return copies_[i]; }

 private:
  const char* record_;
  char copies_[kMaxFiles][4096] = {};
  UndoFile undo_[kMaxFiles] = {};
  std::size_t files_ = 0;
  bool sealed_ = false;
};

// For the journal's finishing: the record at fd (its commit trailer at
// end, already found sound) applied; every copy is checked against its
// length and sum first, so that a damaged one changes nothing.
int ApplyUndo(int fd, const char* record_path, std::uint64_t end, std::uint32_t files,
              std::uint32_t heads_crc);

}  // namespace purlex::maint
