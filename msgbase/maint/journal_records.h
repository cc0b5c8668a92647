// How a journal's records lie on disk, for what reads them back: the
// journal's own finishing (journal.cpp) and the moves made in place
// (journal_moves.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/codec.h"

namespace purlex::maint::records {

// Journals are summed with CRC-32C, which the processor computes; those
// of earlier builds, with CRC-32, are still finished.  Those that carry
// moves have marks of their progress before the records, and a kind in
// every record's head.
inline constexpr char kMagic[8] = {'P', 'X', 'J', 'O', 'U', 'R', 'N', '2'};
inline constexpr char kMagicCrc32[8] = {'P', 'X', 'J', 'O', 'U', 'R', 'N', '1'};
inline constexpr char kMagicMoves[8] = {'P', 'X', 'J', 'O', 'U', 'R', 'N', '3'};
using Sum = std::uint32_t (*)(std::uint32_t, const unsigned char*, std::size_t);

// Name length; then offset, data length, length to cut to, CRC (and, with
// moves, the kind).
inline constexpr std::size_t kHeadFixed = 4 + 8 + 8 + 8 + 4;
inline constexpr std::size_t kHeadTail = kHeadFixed - 4;
inline constexpr std::size_t kKindSize = 4;
inline constexpr std::size_t kNameMax = 255;
// Journal and copy-back move data in blocks of this size: memory stays
// bounded whatever the area's size.
inline constexpr std::size_t kBlock = 1u << 20;

enum Kind : std::uint32_t {
  kBytes = 0,   // the data is the bytes that go at offset
  kMoves = 1,   // the data is a table of moves (u64 from, u64 length) whose
                // bytes go end to end from offset
  kPieces = 2,  // the same, but a piece whose from is kCarried is the
                // length bytes that follow it in the record itself
};
inline constexpr std::size_t kMoveSize = 16;
inline constexpr std::uint64_t kCarried = ~std::uint64_t{0};

// Two marks of the moves' progress follow the magic: "PXMOVED1", u64
// sequence, u64 position (every byte of the moved-into file below it is in
// place and on disk), u32 CRC-32C of the 24 bytes before, u32 zero.  The
// later of the sound ones counts; the other is the next to be written.
inline constexpr char kMarkMagic[8] = {'P', 'X', 'M', 'O', 'V', 'E', 'D', '1'};
inline constexpr std::size_t kMarkSize = 32;
inline constexpr std::size_t kMarksAt = 8;
inline constexpr std::size_t kRecordsAtWithMoves = kMarksAt + 2 * kMarkSize;

// One file record of a journal as read back.
struct Record {
  char name[kNameMax + 1];
  std::uint64_t data_at;
  std::uint64_t offset;  // in the file
  std::uint64_t data_len;
  std::uint64_t cut_to;
  std::uint32_t crc;
  std::uint32_t kind;
};

inline std::uint64_t GetU64(const unsigned char* p) {
  return static_cast<std::uint64_t>(codec::GetU32(p)) |
         (static_cast<std::uint64_t>(codec::GetU32(p + 4)) << 32);
}

inline void PutU64(unsigned char* p, std::uint64_t v) {
  codec::PutU32(p, static_cast<std::uint32_t>(v));
  codec::PutU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Reads the record head at *at (a journal of end bytes before its
// trailer), adding it to *heads_crc; moves *at past the record.  0, or -1
// with ERR_BAD_FILE.
int ReadRecord(int fd, std::uint64_t end, bool with_kind, std::uint64_t* at, Record* r, Sum sum,
               std::uint32_t* heads_crc);
// Streams len bytes at from_at of one file into another at to_at (to_fd),
// or only through the sum (into *crc) when to_fd is -1.
int Stream(int from_fd, std::uint64_t from_at, std::uint64_t len, int to_fd, std::uint64_t to_at,
           Sum sum = nullptr, std::uint32_t* crc = nullptr);
// ERR_NO_DISK_SPACE or ERR_BAD_FILE for a write that returned r.
int WriteFailed(std::int64_t r);
int ReadExact(int fd, void* buf, std::size_t n, std::uint64_t at);

// The committed journal at fd that carries moves, applied: every record
// checked first (its sums when verify), then copied or moved into place.
int ApplyWithMoves(int fd, const char* journal_path, std::uint64_t end, std::uint32_t files,
                   std::uint32_t heads_crc, bool verify);

}  // namespace purlex::maint::records
