// The Quimb base on disk: a .sqd data file (a 256-byte base header, then
// frames on two doubly linked chains) and a .sqi index of 12-byte entries.
// Other programs read and write these files while we do, so every byte is
// laid out here field by field, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "purlex/msgbase.h"
#include "support/codec.h"
#include "support/memory.h"

namespace purlex::quimb {

inline constexpr std::uint32_t SQ_BASE_HEADER_SIZE = 256;
inline constexpr std::uint32_t SQ_FRAME_HEADER_SIZE = 28;
inline constexpr std::uint32_t SQ_INDEX_ENTRY_SIZE = 12;
inline constexpr std::uint32_t SQ_FRAME_SIGNATURE = 0xAFAE4453u;
inline constexpr std::uint16_t SQ_FRAME_MESSAGE = 0;
inline constexpr std::uint16_t SQ_FRAME_FREE = 1;
// Least slack the in-memory index gets beyond what it holds (16 entries).
inline constexpr std::uint32_t SQ_INDEX_GROWTH = 192;

inline constexpr std::size_t kBasePathSize = 80;  // 79 bytes and a NUL

// The base header at offset 0 of the .sqd file.  Both reserved areas are
// always written as zeros, so they are not kept here.
struct QuimbBaseHeader {
  std::uint16_t header_size;
  std::uint32_t msg_count;
  std::uint32_t top_msgn;
  std::uint32_t protect_count;
  std::uint32_t hwm_uid;
  std::uint32_t next_uid;
  char base_path[kBasePathSize];
  std::uint32_t msg_head;
  std::uint32_t msg_tail;
  std::uint32_t free_head;
  std::uint32_t free_tail;
  std::uint32_t file_end;
  std::uint32_t msg_limit;
  std::uint16_t retention_value;
  std::uint16_t frame_header_size;
};

struct QuimbFrameHeader {
  std::uint32_t signature;
  std::uint32_t next_ofs;
  std::uint32_t prev_ofs;
  std::uint32_t data_size;
  std::uint32_t used_size;
  std::uint32_t ctrl_size;
  std::uint16_t frame_kind;
};

struct QuimbIndexEntry {
  std::uint32_t frame_ofs;  // 0: the slot holds no message
  std::uint32_t uid;
  std::uint32_t to_hash;
};

void EncodeBaseHeader(const QuimbBaseHeader& h, unsigned char out[SQ_BASE_HEADER_SIZE]);
void DecodeBaseHeader(const unsigned char in[SQ_BASE_HEADER_SIZE], QuimbBaseHeader* h);
void EncodeFrameHeader(const QuimbFrameHeader& h, unsigned char out[SQ_FRAME_HEADER_SIZE]);
void EncodeIndexEntry(const QuimbIndexEntry& e, unsigned char out[SQ_INDEX_ENTRY_SIZE]);

// Inline: a scan decodes a frame header and an index entry per message.
inline void DecodeFrameHeader(const unsigned char in[SQ_FRAME_HEADER_SIZE], QuimbFrameHeader* h) {
  h->signature = codec::GetU32(in + 0);
  h->next_ofs = codec::GetU32(in + 4);
  h->prev_ofs = codec::GetU32(in + 8);
  h->data_size = codec::GetU32(in + 12);
  h->used_size = codec::GetU32(in + 16);
  h->ctrl_size = codec::GetU32(in + 20);
  h->frame_kind = codec::GetU16(in + 24);
}
inline void DecodeIndexEntry(const unsigned char in[SQ_INDEX_ENTRY_SIZE], QuimbIndexEntry* e) {
  e->frame_ofs = codec::GetU32(in + 0);
  e->uid = codec::GetU32(in + 4);
  e->to_hash = codec::GetU32(in + 8);
}

// "%s.sqd" or "%s.sqi" (ext with its dot) of an area path of any length;
// null when the heap refuses.
MemPtr<char> FileName(const char* path, const char* ext);

// The header of a base that holds nothing yet.
QuimbBaseHeader NewBaseHeader();

// A zeroed frame header carrying the signature: a message frame, no links.
QuimbFrameHeader BlankFrameHeader();

// QUIMBHASH over at most max_len bytes (the name may fill its field).
std::uint32_t HashName(const byte* text, std::size_t max_len);

// The to_hash of an index entry for a message with this header.
std::uint32_t IndexHash(const XMSG& header);

struct QuimbMsgHandle;

// A frame whose message went under the lock, with its header as it was.
struct QuimbPendingFree {
  std::uint32_t ofs;
  QuimbFrameHeader header;
};

// The area's two files.
struct QuimbFiles {
  int sqd = -1;
  int sqi = -1;
  bool read_only = false;  // opened with AREAMODE_READONLY: nothing is written
  // Written since the file's last commit: only those are committed.
  bool sqd_written = false;
  bool sqi_written = false;
  // The data file's length as last seen; a frame reaching past it makes
  // the length be looked up afresh before its sizes are believed.
  std::uint64_t sqd_length_seen = 0;
};

// Working copies of the base header's fields (the counts live in MSG),
// and the header as last read from or written to disk: the merge's basis.
struct QuimbHeaderMirror {
  char base_path[kBasePathSize] = {};
  std::uint32_t msg_head = 0;
  std::uint32_t msg_tail = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t file_end = 0;
  std::uint32_t next_uid = 0;
  std::uint32_t msg_limit = 0;
  std::uint32_t protect_count = 0;
  std::uint16_t retention_value = 0;
  std::uint16_t frame_header_size = 0;
  std::uint16_t header_size = 0;
  QuimbBaseHeader snapshot = {};
};

// The current message's frame and its neighbours (MSG cur_msg numbers it).
struct QuimbCursor {
  std::uint32_t ofs = 0;       // 0: before the first message
  std::uint32_t next_ofs = 0;  // msg_head before the first message
  std::uint32_t prev_ofs = 0;
};

// The in-memory copy of the .sqi file, held only under the lock; raw
// 12-byte records, so the changed range goes back in one write.
struct QuimbIndexCache {
  MemPtr<unsigned char> table;
  std::size_t capacity = 0;
  std::size_t used = 0;
  std::size_t dirty_start = 0;  // equal to dirty_end when nothing changed
  std::size_t dirty_end = 0;
  // Kills leave a gap where the last one took its entry out, so that the
  // next moves only the entries between the two: batch kills cost the
  // length of the table once, not once per kill.  `used` excludes it.
  std::size_t gap_at = 0;
  std::size_t gap_len = 0;
};

// Unlocked, a step to the next or previous number is checked against the
// index, read a window at a time: the index is what numbers messages, and
// the links may still hold frames a dead lock holder was killing.  Any
// write of ours, and the lock, drop it.
struct QuimbIndexWindow {
  static constexpr std::size_t kSize = 4092;  // 341 entries
  unsigned char bytes[kSize];
  std::uint32_t first = 0;  // entry number of its first entry
  std::uint32_t held = 0;   // bytes held; 0: nothing
};

// Holders of the byte lock inside this area (Lock, a write, a kill); the
// lock itself is taken by the first and released by the last.
struct QuimbLockState {
  int depth = 0;
  bool byte_held = false;  // the system lock on byte 0 is ours
};

// What kills and replacements under the lock leave for the index
// write-back: while the .sqi still names their frames, the chain keeps
// them and the free chain does not take them, or a crash before the index
// reaches the disk would leave a frame the index names off the chain, or
// free and indexed at once.
struct QuimbPendingKills {
  MemArray<QuimbPendingFree> frees;
  // Frames whose next link (0: the first message's back link) is joined
  // anew once the index is written.
  MemArray<std::uint32_t> relinks;
};

// Bytes the next read of a message frame takes beyond its XMSG.
struct QuimbReadAhead {
  std::uint32_t bytes = 0;
};

// Under the lock no other process writes the data file, so a walk reads
// it a block at a time and serves frames from memory: 64 KiB at first,
// twice as much (up to 256 KiB, which the caches keep) each time the walk
// reads on past a block.
// Reading only each frame's first bytes costs more, even with many reads
// in one io_uring call: the kernel charges about as much per read as for
// copying a whole page, and a frame is seldom longer than a page.
// Dropped at Lock, at Unlock and at every write of ours: nothing stale is
// ever served.
struct QuimbReadBlock {
  static constexpr std::size_t kFirstSize = 64 * 1024;
  static constexpr std::size_t kMaxSize = 256 * 1024;
  MemPtr<unsigned char> bytes;
  std::size_t capacity = 0;
  std::size_t read_size = kFirstSize;  // of the next block read
  std::uint64_t start = 0;             // file offset of bytes[0]
  std::size_t held = 0;                // 0: nothing
  bool going_down = false;             // the last read where it was stepped back
  void Drop() {
    held = 0;
    read_size = kFirstSize;
    going_down = false;
  }
};

// The driver's private record of an open area (MSG apidata).
struct QuimbAreaState {
  MemPtr<char> area_path;  // as given to open; the files are named from it
  QuimbFiles files;
  QuimbHeaderMirror header;
  QuimbCursor cursor;
  QuimbIndexCache index;
  QuimbIndexWindow window;
  QuimbLockState lock;
  QuimbPendingKills pending;
  QuimbReadAhead read_ahead;
  QuimbReadBlock block;
  int open_msg_count = 0;
  // A closed message handle, kept for the next open.
  MemPtr<QuimbMsgHandle> spare_msg;
};

}  // namespace purlex::quimb
