// Inside the Quimb driver: the message handle and the routines the files
// of the driver share.  Results follow the library's habit: 0 or -1 with
// msgbaseerr set where the routine says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "purlex/msgbase.h"
#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_format.h"
#include "support/platform.h"

// Names declared here start with Quimb; helpers local to one file and the
// on-disk codec of quimb_format.h do not.
namespace purlex::quimb {

// How long a write or kill on an unlocked area keeps trying for the byte
// lock before it gives up with ERR_LOCKED, and the pause between tries.
inline constexpr unsigned kLockWaitMs = 2000;
inline constexpr unsigned kLockPauseMs = 20;

inline QuimbAreaState& QuimbState(MSG* area) {
  return *static_cast<QuimbAreaState*>(area->apidata);
}

// Bytes read beyond a message frame's XMSG in the same read as its header,
// so that a scan costs one read per message: as many as the longest
// control information met so far in the area needed (a few kludge lines,
// as a rule, rounded up to 16), within these bounds: each byte more read
// costs a scan too.
inline constexpr std::uint32_t kFrameReadAhead = 512;
inline constexpr std::uint32_t kFirstReadAhead = 64;

// What one read at a message frame brought: the 28-byte frame header, then
// the frame's data area (the stored XMSG, control information, text) as
// far as the file and the read-ahead reach.  Data byte i is bytes[28 + i],
// held when 28 + i < got.
struct QuimbFrameImage {
  std::uint32_t got;
  unsigned char bytes[SQ_FRAME_HEADER_SIZE + XMSG_SIZE + kFrameReadAhead];
};

// One open message.  Starts with the public MSGH.
struct QuimbMsgHandle {
  MSGH pub;
  std::uint32_t text_length;
  std::uint32_t ctrl_length;
  std::uint32_t msg_number;
  std::uint32_t declared_length;
  std::uint32_t frame_offset;
  std::uint32_t opened_as;  // the message's number when it was opened
  std::uint16_t open_mode;
  bool has_frame_header;  // false for a created message
  bool damaged;           // the frame's sizes contradict each other
  QuimbFrameHeader frame_header;
  // Read at open together with the frame header; last, as a handle taken
  // for reuse needs only what comes before it cleared.
  QuimbFrameImage image;
};

inline unsigned char* QuimbXmsgImage(QuimbMsgHandle* h) {
  return h->image.bytes + SQ_FRAME_HEADER_SIZE;
}

inline QuimbMsgHandle* QuimbHandle(MSGH* msg) { return reinterpret_cast<QuimbMsgHandle*>(msg); }

// ---- positioned I/O ----------------------------------------------------

// Every write to the area's files goes through these, so that a commit is
// made only to a file that was written since the last one.
std::int64_t QuimbPWrite(QuimbAreaState& st, int fd, const void* buf, std::size_t n,
                         std::uint64_t off);
// n bytes of the data file at off: under the lock through the read block
// (a step back in the file is read where it is), else read there.  The
// count read, short only at the end of the file, or -1.  Inline, as every
// level of calls a read returns through costs a scan a little.
std::int64_t QuimbReadThroughBlock(MSG* area, void* buf, std::size_t n, std::uint64_t off);
inline std::int64_t QuimbReadData(MSG* area, void* buf, std::size_t n, std::uint64_t off) {
  const QuimbAreaState& st = QuimbState(area);
  if (!area->locked || n > QuimbReadBlock::kFirstSize) return sys::PRead(st.files.sqd, buf, n, off);
  const QuimbReadBlock& block = st.block;
  if (block.held == 0 || off < block.start || off + n > block.start + block.held)
    return QuimbReadThroughBlock(area, buf, n, off);
  std::memcpy(buf, block.bytes.get() + (off - block.start), n);  // the walk inside a block
  return static_cast<std::int64_t>(n);
}
// Commits fd when it was written since its last commit.
void QuimbCommit(QuimbAreaState& st, int fd);

// Writes all n bytes at off; else -1 with ERR_NO_DISK_SPACE (short, or the
// disk is full) or ERR_BAD_FILE.
int QuimbWriteAt(QuimbAreaState& st, int fd, const void* buf, std::size_t n, std::uint64_t off);

// ---- area life (quimb_area.cpp) -----------------------------------------

sword QuimbCloseArea(MSG* area);
sword QuimbLock(MSG* area);
sword QuimbUnlock(MSG* area);

void QuimbHeaderFromState(MSG* area, QuimbBaseHeader* h);
void QuimbStateFromHeader(const QuimbBaseHeader& h, MSG* area);
// -1: short.  raw, when given, receives the 256 bytes as read.
int QuimbReadBaseHeader(MSG* area, QuimbBaseHeader* h, unsigned char* raw = nullptr);
// -1: short.  Given the header's bytes as just read from the file, the
// write is left out when it would not change them.
int QuimbWriteBaseHeader(MSG* area, const unsigned char* on_disk = nullptr, bool commit = true);
// The merging write-back; does nothing while locked unless forced.
// Without commit the file is flushed by a later write-back.
int QuimbSyncBaseHeader(MSG* area, bool force, bool commit = true);
// Only the free chain's ends into the file's header, the rest as the
// file has it: under the lock too, before a frame taken off the chain is
// written over.  -1 with the error set.
int QuimbWriteFreeEnds(MSG* area);

// Brings the working copies up to the header on disk, keeping this
// process's own changes; writes nothing.  Called right after the byte lock
// is taken.  -1 with ERR_BAD_FILE when the header cannot be read.
int QuimbRefreshBaseHeader(MSG* area);

// Lowers counts above what the files can hold (damage).  mend: under the
// byte lock, so that the next write-back stores the lowered counts; else
// they are taken as the header's own and never written.
void QuimbBoundCounts(MSG* area, bool mend);
// At close of an unlocked area: the header changes this process made,
// merged in under the byte lock.  -1 with ERR_LOCKED when it cannot be had.
int QuimbStoreHeaderChanges(MSG* area);

enum class LockTry { kHeld, kRefused, kFailed };
// One attempt at the byte lock (counted: nested holders share it).
LockTry QuimbLockFile(MSG* area);
// The byte lock, trying for kLockWaitMs; -1 with ERR_LOCKED or ERR_BAD_FILE.
int QuimbLockFileWaiting(MSG* area);
void QuimbUnlockFile(MSG* area);
// Opens both files afresh and swaps them in; the old ones stay on failure.
int QuimbReopenFiles(MSG* area);

// ---- index and frames (quimb_index.cpp) ---------------------------------

int QuimbGetIndexEntry(MSG* area, std::uint32_t n, QuimbIndexEntry* e);
// The 12 bytes of entry n in the in-memory table (past the kills' gap),
// or in the window; null when they do not hold it.
inline const unsigned char* QuimbTableSlot(const QuimbAreaState& st, std::uint64_t n) {
  const std::uint64_t at = n * SQ_INDEX_ENTRY_SIZE;
  if (!st.index.table || at + SQ_INDEX_ENTRY_SIZE > st.index.used) return nullptr;
  return st.index.table.get() + (at < st.index.gap_at ? at : at + st.index.gap_len);
}
inline const unsigned char* QuimbWindowSlot(const QuimbAreaState& st, std::uint32_t n) {
  if (n < st.window.first) return nullptr;
  const std::uint64_t at = (std::uint64_t{n} - st.window.first) * SQ_INDEX_ENTRY_SIZE;
  return at + SQ_INDEX_ENTRY_SIZE <= st.window.held ? st.window.bytes + at : nullptr;
}
// Entry n as a step from the current message sees it: from the in-memory
// index under the lock, else from the window (read when n lies outside
// it).  -1 with ERR_NO_ENTRY (no message there) or ERR_BAD_FILE.  Inline
// for an entry held in memory (a scan checks every step); the rest, and
// every error, is QuimbNumberEntryFar's.
int QuimbNumberEntryFar(MSG* area, std::uint32_t n, QuimbIndexEntry* e);
inline int QuimbNumberEntry(MSG* area, std::uint32_t n, QuimbIndexEntry* e) {
  const QuimbAreaState& st = QuimbState(area);
  const unsigned char* held =
      area->locked && st.index.table ? QuimbTableSlot(st, n) : QuimbWindowSlot(st, n);
  if (!held) return QuimbNumberEntryFar(area, n, e);
  DecodeIndexEntry(held, e);
  if (e->frame_ofs != 0) return 0;
  SetError(ERR_NO_ENTRY);  // an empty slot
  return -1;
}
int QuimbLoadIndex(MSG* area);
int QuimbFlushIndex(MSG* area);
// The changed part of the in-memory index to the file, committed; the
// table stays.  -1 with msgbaseerr.
int QuimbWriteIndex(MSG* area);
void QuimbDropIndex(QuimbAreaState& st);  // releases without writing
// Room in the in-memory index for `bytes`; -1 with ERR_NO_MEMORY.
int QuimbReserveIndex(MSG* area, std::size_t bytes);
int QuimbPutIndexEntry(MSG* area, const QuimbIndexEntry& e, std::uint32_t pos);
void QuimbRemoveIndexEntry(MSG* area, std::uint32_t pos);
// The entries of these message numbers (ascending, each held) out of the
// in-memory index in one pass: the table as removing them one by one
// leaves it.
void QuimbRemoveIndexEntries(MSG* area, std::span<const dword> numbers);
// Entry n of the in-memory table; false when none is held there.
bool QuimbTableEntry(const QuimbAreaState& st, std::uint64_t n, QuimbIndexEntry* e);
// The first index entry that names frame ofs, from the in-memory index or
// (held only for the search) the file.  1 found, 0 none, -1 with msgbaseerr.
int QuimbFindEntryOf(MSG* area, std::uint32_t ofs, std::uint32_t* pos, QuimbIndexEntry* e);

// The data area behind a frame header of another size than 28 bytes, as
// far as the read-ahead goes, into the image; what the image then holds.
std::uint32_t QuimbReadDataBehindHeader(MSG* area, std::uint32_t ofs, std::uint32_t ahead,
                                        QuimbFrameImage* image);

// What the read at frame ofs brought (got bytes at buf, which is the
// image's when one is given; -1: the read failed): QuimbReadFrame's result.
inline int QuimbTakeFrame(MSG* area, std::uint32_t ofs, std::int64_t got, const unsigned char* buf,
                          QuimbFrameHeader* out, QuimbFrameImage* image) {
  if (got < static_cast<std::int64_t>(SQ_FRAME_HEADER_SIZE)) {
    SetError(ERR_BAD_FILE);
    return got < 0 ? -1 : -2;
  }
  QuimbFrameHeader frame;
  DecodeFrameHeader(buf, &frame);
  if (frame.signature != SQ_FRAME_SIGNATURE) {
    SetError(ERR_BAD_FILE);
    return -2;
  }
  *out = frame;
  if (!image) return 0;
  QuimbAreaState& st = QuimbState(area);
  const std::uint32_t ahead = st.read_ahead.bytes;
  if (frame.ctrl_size > ahead && ahead < kFrameReadAhead)
    st.read_ahead.bytes =
        frame.ctrl_size >= kFrameReadAhead ? kFrameReadAhead : (frame.ctrl_size + 15) & ~15u;
  image->got = st.header.frame_header_size == SQ_FRAME_HEADER_SIZE
                   ? static_cast<std::uint32_t>(got)
                   : QuimbReadDataBehindHeader(area, ofs, ahead, image);
  return 0;
}

// Frame header (and, when image is given, the data area behind it as far
// as the read-ahead goes, in the same read).  0; -1 when the file cannot
// be read; -2 when no frame is there (short, no signature, inside the base
// header).  Both set ERR_BAD_FILE.  Offset 0 reads nothing and succeeds
// with a zeroed header.
// Inline, so that a scan's read is made in its step, not calls deeper.
inline int QuimbReadFrame(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h,
                          QuimbFrameImage* image = nullptr) {
  if (image) image->got = 0;
  if (ofs == 0) {
    *h = {};
    return 0;
  }
  if (ofs < SQ_BASE_HEADER_SIZE) {
    SetError(ERR_BAD_FILE);
    return -2;
  }
  QuimbAreaState& st = QuimbState(area);
  if (st.read_ahead.bytes == 0) st.read_ahead.bytes = kFirstReadAhead;
  unsigned char local[SQ_FRAME_HEADER_SIZE];
  unsigned char* buf = image ? image->bytes : local;
  // With 28-byte headers, header and data come in one read; otherwise the
  // data is fetched from behind the larger header.
  const std::size_t want = image && st.header.frame_header_size == SQ_FRAME_HEADER_SIZE
                               ? SQ_FRAME_HEADER_SIZE + XMSG_SIZE + st.read_ahead.bytes
                               : SQ_FRAME_HEADER_SIZE;
  return QuimbTakeFrame(area, ofs, QuimbReadData(area, buf, want, ofs), buf, h, image);
}
inline int QuimbReadFrameHeader(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h) {
  return QuimbReadFrame(area, ofs, h);
}
int QuimbWriteFrameHeader(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h);
int QuimbSetNextLink(MSG* area, std::uint32_t ofs, QuimbFrameHeader* scratch, std::uint32_t next);
int QuimbSetPrevLink(MSG* area, std::uint32_t ofs, QuimbFrameHeader* scratch, std::uint32_t prev);

// Message `number` through the index: its entry, frame offset and frame
// header (and the frame's data when image is given).
int QuimbLocateMsg(MSG* area, std::uint32_t number, std::uint32_t* ofs, QuimbIndexEntry* entry,
                   QuimbFrameHeader* h, bool make_current, QuimbFrameImage* image = nullptr);

// The position before the first message.
void QuimbRewind(MSG* area);

// True when the frame's sizes keep header, control information and text
// inside its data area.
inline bool QuimbSizesAgree(const QuimbFrameHeader& h) {
  return h.used_size <= h.data_size &&
         static_cast<std::uint64_t>(h.used_size) >= std::uint64_t{XMSG_SIZE} + h.ctrl_size;
}

UMSGID QuimbMsgnToUid(MSG* area, dword number);
dword QuimbUidToMsgn(MSG* area, UMSGID uid, word match);
dword QuimbGetHighWater(MSG* area);
sword QuimbSetHighWater(MSG* area, dword number);

// ---- placing a new frame (quimb_place.cpp) ------------------------------

struct FrameChoice {
  std::uint32_t ofs = 0;        // the frame the message goes to
  QuimbFrameHeader found{};     // its header as found (joined in memory)
  bool took_free_tail = false;  // the join took in the free chain's tail
};
// Purges down to the message limit (a new message only), then first fit
// along the free chain, else file_end.  -1 when the purge fails.
int QuimbChooseFrame(MSG* area, const QuimbMsgHandle* h, std::uint32_t need, std::uint32_t ctrl_len,
                     std::int64_t sqd_len, FrameChoice* out);
// What a writer that died between writes left for the next new message,
// mended before it is placed: a count above the index, a tail pointer that
// is not the index's last message, a frame linked behind the tail (counted
// when indexed right behind the count; else *dead names it, a frame that
// never became a message, for the new one to link over).  An entry
// anywhere else is damage: -1 with ERR_BAD_CHAIN.
int QuimbMendCountAndTail(MSG* area, std::uint32_t* dead);
// The slot a new message's entry goes to must be free and no further out
// than right behind the index.  -1 with ERR_BAD_FILE.
int QuimbCheckNewSlot(MSG* area);
// A file_end inside the last frame of a chain moves to that frame's end.
void QuimbMendFileEndInsideTail(MSG* area, std::int64_t sqd_len);
// A frame appended at file_end must land on no stored frame and leave no
// hole.  tail: the tail's header when the caller holds it.  -1 with
// ERR_BAD_FILE.
int QuimbCheckFileEnd(MSG* area, std::int64_t sqd_len, const QuimbFrameHeader* tail,
                      std::uint32_t dead);

// ---- messages (quimb_read.cpp, quimb_write.cpp, quimb_kill.cpp) ---------

MSGH* QuimbOpenMsg(MSG* area, word mode, dword number);
sword QuimbCloseMsg(MSGH* msg);
dword QuimbReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                   dword ctrl_max, byte* ctrl_buf);
sword QuimbSetCurPos(MSGH* msg, dword position);
dword QuimbGetCurPos(MSGH* msg);
dword QuimbGetTextLen(MSGH* msg);
dword QuimbGetCtrlLen(MSGH* msg);
sword QuimbWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                    dword total_len, dword ctrl_len, byte* ctrl_buf);
sword QuimbKillMsg(MSG* area, dword number);
// What a kill mends in the counts before it looks for its message: a
// count above the index, and (held_before: the area was locked before
// the kill) the message of a writer that died before it counted it.
void QuimbSettleCountsForKill(MSG* area, bool held_before);
// Whether frame ofs, made free, joins the free chain behind its tail (1,
// the tail's header in *tail) or starts the chain afresh (0); -1 when the
// tail cannot be read.
int QuimbFreeChainTail(MSG* area, std::uint32_t ofs, QuimbFrameHeader* tail);
// Puts frame ofs (whose header h the caller holds) on the free chain.
int QuimbFreeFrame(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h);
// Room to release one more frame under the lock; -1 with ERR_NO_MEMORY.
int QuimbReservePendingFree(MSG* area);
// Frees the frame of a message that is gone from the index: at once when
// unlocked, else once Unlock has written the index back (room reserved).
int QuimbReleaseFrame(MSG* area, std::uint32_t ofs, const QuimbFrameHeader& h);
// The same, always waiting for QuimbFreePending (room reserved).
void QuimbDeferFree(MSG* area, std::uint32_t ofs, const QuimbFrameHeader& h);
// The frames released under the lock go on the free chain; the header is
// left to the caller.  -1 with ERR_BAD_FILE when one could not.
int QuimbFreePending(MSG* area);
// After the index write-back: the chain joined around the frames killed
// since, as the index now orders it.  -1 with msgbaseerr.
int QuimbRelinkKilled(MSG* area);
// Whether frame ofs's next link waits for that (it may still lead to a
// killed frame).
bool QuimbRelinkPending(const QuimbAreaState& st, std::uint32_t ofs);

}  // namespace purlex::quimb
