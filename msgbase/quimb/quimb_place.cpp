// Where a new message's frame goes: the purge down to the message limit,
// first fit along the free chain (joining free neighbours), else the end
// of the file; and what a writer that died between its writes left there,
// mended or refused before anything is written.
#include <algorithm>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"
#include "support/codec.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

// A free frame the search may use: inside the tiled part of the file, on
// the chain where its back link says, and marked free.
bool UsableFree(const QuimbAreaState& st, std::uint32_t ofs, const QuimbFrameHeader& frame,
                std::uint32_t expect_prev, std::int64_t sqd_len) {
  const std::uint64_t end = std::uint64_t{ofs} + st.header.frame_header_size + frame.data_size;
  return frame.frame_kind == SQ_FRAME_FREE && frame.prev_ofs == expect_prev &&
         end <= st.header.file_end && end <= static_cast<std::uint64_t>(sqd_len) &&
         frame.next_ofs != ofs;
}

// Kills the oldest unprotected messages until a new one fits the limit,
// under the lock for the whole purge.  Done when its index and freed
// frames are on disk.
int PurgeToLimit(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  bool unlock = false;
  while (std::uint64_t{area->num_msg} + 1 > st.header.msg_limit) {
    if (!area->locked && !unlock) {
      (void)QuimbLock(area);
      unlock = area->locked != 0;
    }
    if (QuimbKillMsg(area, st.header.protect_count + 1) != 0) {
      if (unlock) QuimbUnlock(area);
      return -1;
    }
  }
  return unlock ? QuimbUnlock(area) : 0;
}

// Joins to the free frame at start (header *joined, read) the free frames
// that follow it both in the file and on the chain, until it holds need
// bytes.  Returns the last frame taken in (start when none).
std::uint32_t TakeInFollowingFree(MSG* area, std::uint32_t start, QuimbFrameHeader* joined,
                                  std::uint32_t need, std::int64_t sqd_len) {
  const QuimbAreaState& st = QuimbState(area);
  const std::uint32_t frame_header_size = st.header.frame_header_size;
  std::uint32_t last = start;
  while (joined->data_size < need && joined->next_ofs != 0 &&
         std::uint64_t{start} + frame_header_size + joined->data_size == joined->next_ofs) {
    QuimbFrameHeader follower;
    if (QuimbReadFrameHeader(area, joined->next_ofs, &follower) != 0 ||
        !UsableFree(st, joined->next_ofs, follower, last, sqd_len))
      break;
    joined->data_size += frame_header_size + follower.data_size;
    last = joined->next_ofs;
    joined->next_ofs = follower.next_ofs;
  }
  return last;
}

// First fit along the free chain.  A frame that cannot be read or trusted
// ends the search (the message then goes to the end of the file); the
// write does not fail for it.
bool FindFreeFrame(MSG* area, std::uint32_t need, std::int64_t sqd_len, FrameChoice* out) {
  const QuimbAreaState& st = QuimbState(area);
  ErrorKeeper keep;
  std::uint32_t expect_prev = 0;
  for (std::uint32_t candidate = st.header.free_head; candidate != 0;) {
    QuimbFrameHeader found;
    if (candidate < SQ_BASE_HEADER_SIZE || QuimbReadFrameHeader(area, candidate, &found) != 0 ||
        !UsableFree(st, candidate, found, expect_prev, sqd_len))
      return false;
    const std::uint32_t last = TakeInFollowingFree(area, candidate, &found, need, sqd_len);
    if (found.data_size >= need) {
      out->ofs = candidate;
      out->found = found;
      out->took_free_tail = last != candidate && last == st.header.free_tail;
      return true;
    }
    expect_prev = last;
    candidate = found.next_ofs;
  }
  return false;
}

// Whether index slot n holds a message: 1, 0 when it is empty, -1 when it
// lies beyond the index (or cannot be read).
int SlotHolds(MSG* area, std::uint32_t n) {
  QuimbAreaState& st = QuimbState(area);
  QuimbIndexEntry entry;
  if (area->locked && st.index.table)
    return QuimbTableEntry(st, n, &entry) ? entry.frame_ofs != 0 : -1;
  unsigned char raw[SQ_INDEX_ENTRY_SIZE];
  if (sys::PRead(st.files.sqi, raw, sizeof raw, std::uint64_t{n} * SQ_INDEX_ENTRY_SIZE) !=
      static_cast<std::int64_t>(sizeof raw))
    return -1;
  return codec::GetU32(raw) != 0;
}

// Empty slots at the end of the count hold no message (the index went to
// disk without the messages killed under the lock, the header did not).
void DropEmptyCountSlots(MSG* area) {
  while (area->num_msg > 0 && SlotHolds(area, area->num_msg - 1) == 0) {
    --area->num_msg;
    if (area->high_msg > 0) --area->high_msg;
  }
}

// The tail is the last message the index holds; the header's may be a
// dead process's stale one (a lock holder that died after writing back
// the index), and so may file_end and next_uid: a new frame appended there
// would land on that message, a new uid repeat its uid.
void TakeTailFromIndex(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  ErrorKeeper keep;
  QuimbFrameHeader tail;
  QuimbIndexEntry last;
  if (area->num_msg == 0) {
    if (SlotHolds(area, 0) != 1) st.header.msg_head = st.header.msg_tail = 0;
    return;
  }
  if (QuimbGetIndexEntry(area, area->num_msg - 1, &last) != 0 ||
      last.frame_ofs == st.header.msg_tail ||
      QuimbReadFrameHeader(area, last.frame_ofs, &tail) != 0 || tail.frame_kind != SQ_FRAME_MESSAGE)
    return;
  st.header.msg_tail = last.frame_ofs;
  if (last.uid >= st.header.next_uid) st.header.next_uid = last.uid + 1;
  const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
  const std::uint64_t end =
      std::uint64_t{last.frame_ofs} + st.header.frame_header_size + tail.data_size;
  if (end > st.header.file_end && sqd_len >= 0 && end <= static_cast<std::uint64_t>(sqd_len) &&
      end <= 0xFFFFFFFFu)
    st.header.file_end = static_cast<std::uint32_t>(end);
}

// The frame `behind` the tail, which the index names right behind the
// count: a whole message (its data went in first), counted now.  Only as
// the whole frame it would be had its writer lived: a frame reaching past
// the file would send the next one further out.  -1 with ERR_BAD_CHAIN.
int CountFrameBehindTail(MSG* area, std::uint32_t behind, const QuimbIndexEntry& entry) {
  QuimbAreaState& st = QuimbState(area);
  QuimbFrameHeader frame;
  const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
  const std::uint64_t limit =
      std::min<std::uint64_t>(sqd_len < 0 ? 0 : static_cast<std::uint64_t>(sqd_len), 0xFFFFFFFFu);
  if (QuimbReadFrameHeader(area, behind, &frame) != 0 || frame.frame_kind != SQ_FRAME_MESSAGE ||
      frame.prev_ofs != st.header.msg_tail || !QuimbSizesAgree(frame) ||
      std::uint64_t{behind} + st.header.frame_header_size + frame.data_size > limit) {
    SetError(ERR_BAD_CHAIN);
    return -1;
  }
  ++area->num_msg;
  ++area->high_msg;
  st.header.msg_tail = behind;
  if (entry.uid >= st.header.next_uid) st.header.next_uid = entry.uid + 1;
  const std::uint64_t end = std::uint64_t{behind} + st.header.frame_header_size + frame.data_size;
  if (end > st.header.file_end) st.header.file_end = static_cast<std::uint32_t>(end);
  return 0;
}

// Whether the frame header's worth of bytes at ofs holds only zeros.
bool NothingWrittenAt(const QuimbAreaState& st, std::uint32_t ofs) {
  unsigned char raw[SQ_FRAME_HEADER_SIZE];
  const std::int64_t got = sys::PRead(st.files.sqd, raw, sizeof raw, ofs);
  if (got < 0) return false;
  return std::all_of(raw, raw + got, [](unsigned char byte_there) { return byte_there == 0; });
}

// file_end past the file's end: only by the extent the last message
// reserved and has not filled yet.
bool FileEndAtTailExtent(MSG* area, const QuimbFrameHeader* tail) {
  QuimbAreaState& st = QuimbState(area);
  QuimbFrameHeader read{};
  if (!tail) {
    if (st.header.msg_tail == 0 || QuimbReadFrameHeader(area, st.header.msg_tail, &read) != 0)
      read.data_size = 0;
    tail = &read;
  }
  return st.header.msg_tail != 0 &&
         std::uint64_t{st.header.msg_tail} + st.header.frame_header_size + tail->data_size ==
             st.header.file_end;
}

// Bytes behind file_end: left by a write that failed or by a writer that
// died, unless a chain leads to the frame there or it waits for the free
// chain.  Where no frame begins, only the zeros a failed write leaves
// before its data may be written over, not the inside of a stored frame;
// or what a dead writer's longer frame left behind a shorter one written
// over it, which the last message then ends right before.
bool BytesBehindFileEndAreSpare(MSG* area, std::uint32_t dead) {
  QuimbAreaState& st = QuimbState(area);
  ErrorKeeper keep;
  const std::uint32_t at = st.header.file_end;
  for (const QuimbPendingFree& pending : st.pending.frees)
    if (pending.ofs == at) return false;
  if (at == dead) return true;
  QuimbFrameHeader there, before;
  if (QuimbReadFrameHeader(area, at, &there) != 0)
    return NothingWrittenAt(st, at) || FileEndAtTailExtent(area, nullptr);
  if (there.prev_ofs == 0) return st.header.msg_head != at && st.header.free_head != at;
  return !(QuimbReadFrameHeader(area, there.prev_ofs, &before) == 0 && before.next_ofs == at);
}

}  // namespace

int QuimbChooseFrame(MSG* area, const QuimbMsgHandle* h, std::uint32_t need, std::uint32_t ctrl_len,
                     std::int64_t sqd_len, FrameChoice* out) {
  const QuimbAreaState& st = QuimbState(area);
  if (h->msg_number == 0 && st.header.msg_limit != 0 && PurgeToLimit(area) != 0) return -1;
  // Frames the purge freed went to the tail of the chain; the search
  // reaches them through it.
  if (FindFreeFrame(area, need, sqd_len, out)) return 0;
  out->ofs = st.header.file_end;
  out->found = QuimbFrameHeader{};
  out->found.ctrl_size = ctrl_len;
  out->took_free_tail = false;
  return 0;
}

int QuimbMendCountAndTail(MSG* area, std::uint32_t* dead) {
  QuimbAreaState& st = QuimbState(area);
  *dead = 0;
  DropEmptyCountSlots(area);
  TakeTailFromIndex(area);
  // Under the lock, a tail whose successor was killed links on to it until
  // Unlock: nothing behind it is a message.
  while (st.header.msg_tail != 0 && !QuimbRelinkPending(st, st.header.msg_tail)) {
    QuimbFrameHeader tail;
    if (QuimbReadFrameHeader(area, st.header.msg_tail, &tail) != 0) return -1;
    if (tail.frame_kind != SQ_FRAME_MESSAGE) {
      SetError(ERR_BAD_CHAIN);
      return -1;
    }
    if (tail.next_ofs == 0) return 0;
    const std::uint32_t behind = tail.next_ofs;
    QuimbIndexEntry entry;
    std::uint32_t pos = 0;
    bool right_behind = false;
    {
      ErrorKeeper keep;
      right_behind =
          QuimbGetIndexEntry(area, area->num_msg, &entry) == 0 && entry.frame_ofs == behind;
    }
    if (right_behind) {
      pos = area->num_msg;
    } else {
      const int named = QuimbFindEntryOf(area, behind, &pos, &entry);
      if (named < 0) return -1;
      if (named == 0) {
        *dead = behind;  // it never became a message
        return 0;
      }
    }
    if (pos != area->num_msg) {
      SetError(ERR_BAD_CHAIN);  // indexed, but not where the next message goes
      return -1;
    }
    if (CountFrameBehindTail(area, behind, entry) != 0) return -1;
  }
  return 0;
}

int QuimbCheckNewSlot(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  const std::uint64_t pos = std::uint64_t{area->num_msg} * SQ_INDEX_ENTRY_SIZE;
  bool taken = false;
  if (area->locked && st.index.table) {
    QuimbIndexEntry entry{};
    taken =
        pos > st.index.used || (QuimbTableEntry(st, area->num_msg, &entry) && entry.frame_ofs != 0);
  } else {
    const std::int64_t len = sys::FileLength(st.files.sqi);
    taken = len < 0 || pos > static_cast<std::uint64_t>(len);
    if (!taken && pos + SQ_INDEX_ENTRY_SIZE <= static_cast<std::uint64_t>(len)) {
      unsigned char raw[SQ_INDEX_ENTRY_SIZE];
      taken =
          sys::PRead(st.files.sqi, raw, sizeof raw, pos) != static_cast<std::int64_t>(sizeof raw) ||
          codec::GetU32(raw) != 0;
    }
  }
  if (!taken) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

void QuimbMendFileEndInsideTail(MSG* area, std::int64_t sqd_len) {
  QuimbAreaState& st = QuimbState(area);
  ErrorKeeper keep;
  for (const std::uint32_t ofs : {st.header.msg_tail, st.header.free_tail}) {
    QuimbFrameHeader frame;
    if (ofs == 0 || ofs >= st.header.file_end || QuimbReadFrameHeader(area, ofs, &frame) != 0)
      continue;
    const std::uint64_t end = std::uint64_t{ofs} + st.header.frame_header_size + frame.data_size;
    if (end > st.header.file_end && end <= static_cast<std::uint64_t>(sqd_len))
      st.header.file_end = static_cast<std::uint32_t>(end);
  }
}

int QuimbCheckFileEnd(MSG* area, std::int64_t sqd_len, const QuimbFrameHeader* tail,
                      std::uint32_t dead) {
  const std::uint64_t end = QuimbState(area).header.file_end;
  bool ok = end >= SQ_BASE_HEADER_SIZE;
  if (ok && end > static_cast<std::uint64_t>(sqd_len))
    ok = FileEndAtTailExtent(area, tail);
  else if (ok && end < static_cast<std::uint64_t>(sqd_len))
    ok = BytesBehindFileEndAreSpare(area, dead);
  if (ok) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

}  // namespace purlex::quimb
