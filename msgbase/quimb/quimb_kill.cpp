// Killing a message: its frame leaves the message chain for the tail of
// the free chain, its index entry goes and every later message moves down
// one number.
#include <algorithm>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"

namespace purlex::quimb {
namespace {

// The frame of index entry n, or 0 when the index holds none there.
std::uint32_t FrameOfEntry(const QuimbAreaState& st, std::uint64_t pos) {
  QuimbIndexEntry entry;
  return QuimbTableEntry(st, pos, &entry) ? entry.frame_ofs : 0;
}

// Reads the neighbour at ofs into *neighbour.  0; -1 when no frame can be read
// there; -2 when it holds no message.
int ReadNeighbour(MSG* area, std::uint32_t ofs, QuimbFrameHeader* neighbour) {
  if (ofs == 0) return 0;
  if (QuimbReadFrameHeader(area, ofs, neighbour) != 0) return -1;
  return neighbour->frame_kind == SQ_FRAME_MESSAGE ? 0 : -2;
}

// Undoes what the kill took on for an unlocked area.
struct UnlockedKill {
  MSG* area;
  bool locked_here = false;
  ~UnlockedKill() {
    if (!locked_here) return;
    QuimbDropIndex(QuimbState(area));
    QuimbUnlockFile(area);
  }
};

}  // namespace

int QuimbFreeChainTail(MSG* area, std::uint32_t ofs, QuimbFrameHeader* tail) {
  const QuimbAreaState& st = QuimbState(area);
  if (st.header.free_head == 0 || st.header.free_tail == 0) return 0;
  const int read = QuimbReadFrameHeader(area, st.header.free_tail, tail);
  if (read == -1) return -1;
  // A tail that is no free frame's starts the chain afresh (its frames
  // are lost to reuse, but no message is harmed).
  return read != 0 || tail->frame_kind != SQ_FRAME_FREE || tail->next_ofs != 0 ||
                 st.header.free_tail == ofs
             ? 0
             : 1;
}

namespace {

// QuimbFreeFrame without the header write-back.  The frame is made free
// before the chain's tail links to it: a failure between the two leaves
// space unused, never a chain running into a message.
int LinkFreeFrame(MSG* area, std::uint32_t ofs, QuimbFrameHeader* frame) {
  QuimbAreaState& st = QuimbState(area);
  QuimbFrameHeader tail;
  const int joins = QuimbFreeChainTail(area, ofs, &tail);
  if (joins < 0) return -1;
  const bool fresh_chain = joins == 0;
  frame->frame_kind = SQ_FRAME_FREE;
  frame->next_ofs = 0;
  frame->prev_ofs = fresh_chain ? 0 : st.header.free_tail;
  if (QuimbWriteFrameHeader(area, ofs, frame) != 0) return -1;
  if (fresh_chain) {
    st.header.free_head = st.header.free_tail = ofs;
    return 0;
  }
  tail.next_ofs = ofs;
  if (QuimbWriteFrameHeader(area, st.header.free_tail, &tail) != 0) return -1;
  st.header.free_tail = ofs;
  return 0;
}

}  // namespace

int QuimbFreeFrame(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h) {
  if (LinkFreeFrame(area, ofs, h) != 0) return -1;
  return QuimbSyncBaseHeader(area, false);
}

int QuimbReservePendingFree(MSG* area) {
  MemArray<QuimbPendingFree>& pending = QuimbState(area).pending.frees;
  if (pending.size() < pending.capacity()) return 0;
  if (!pending.Reserve(pending.capacity() ? pending.capacity() * 2 : 16)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  return 0;
}

int QuimbReleaseFrame(MSG* area, std::uint32_t ofs, const QuimbFrameHeader& h) {
  QuimbFrameHeader copy = h;
  if (!area->locked) return QuimbFreeFrame(area, ofs, &copy);
  if (QuimbReservePendingFree(area) != 0) return -1;
  QuimbDeferFree(area, ofs, h);
  return 0;
}

void QuimbDeferFree(MSG* area, std::uint32_t ofs, const QuimbFrameHeader& h) {
  (void)QuimbState(area).pending.frees.PushBack(QuimbPendingFree{ofs, h});
}

int QuimbFreePending(MSG* area) {
  MemArray<QuimbPendingFree>& pending = QuimbState(area).pending.frees;
  int result = 0;
  for (QuimbPendingFree& p : pending) {
    // After a failure the rest stay off both chains: space lost to reuse,
    // never a frame in use twice.
    if (LinkFreeFrame(area, p.ofs, &p.header) != 0) {
      result = -1;
      break;
    }
  }
  pending.Release();
  return result;
}

bool QuimbRelinkPending(const QuimbAreaState& st, std::uint32_t ofs) {
  for (const std::uint32_t f : st.pending.relinks)
    if (f == ofs) return true;
  return false;
}

namespace {

// Sets frame ofs's next (or, with back, prev) link to `to` unless it holds
// that already.
int SetLinkIfNeeded(MSG* area, std::uint32_t ofs, bool back, std::uint32_t to) {
  if (ofs == 0) return 0;
  QuimbFrameHeader f;
  if (QuimbReadFrameHeader(area, ofs, &f) != 0) return -1;
  std::uint32_t& link = back ? f.prev_ofs : f.next_ofs;
  if (link == to) return 0;
  link = to;
  return QuimbWriteFrameHeader(area, ofs, &f);
}

// Room for one more frame to relink; -1 with ERR_NO_MEMORY.  A frame
// marked twice is relinked once: the marks are sorted before the relink.
int MarkForRelink(QuimbAreaState& st, std::uint32_t ofs) {
  MemArray<std::uint32_t>& marks = st.pending.relinks;
  if (marks.size() == marks.capacity() &&
      !marks.Reserve(marks.capacity() ? marks.capacity() * 2 : 16)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  (void)marks.PushBack(ofs);
  return 0;
}

}  // namespace

int QuimbRelinkKilled(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  MemArray<std::uint32_t>& marks = st.pending.relinks;
  if (marks.size() == 0) return 0;
  // Sorted, each index entry is looked up among the marks, not searched
  // for: the walk stays in index order.
  std::sort(marks.begin(), marks.end());
  auto pending = [&marks](std::uint32_t ofs) {
    return std::binary_search(marks.begin(), marks.end(), ofs);
  };
  int result = 0;
  const std::uint64_t held =
      std::min<std::uint64_t>(area->num_msg, st.index.used / SQ_INDEX_ENTRY_SIZE);
  // The first message's back link, then each marked frame and the message
  // the index puts behind it.
  if (pending(0) && held > 0 && SetLinkIfNeeded(area, FrameOfEntry(st, 0), true, 0) != 0)
    result = -1;
  for (std::uint64_t pos = 0; pos < held && result == 0; ++pos) {
    const std::uint32_t marked = FrameOfEntry(st, pos);
    if (marked == 0 || !pending(marked)) continue;
    const std::uint32_t follower = pos + 1 < held ? FrameOfEntry(st, pos + 1) : 0;
    if (SetLinkIfNeeded(area, marked, false, follower) != 0 ||
        SetLinkIfNeeded(area, follower, true, marked) != 0)
      result = -1;
  }
  marks.Release();
  return result;
}

namespace {

// The message a kill removes, and its neighbours by the index.
struct KillTarget {
  dword number = 0;
  std::uint32_t ofs = 0;
  QuimbFrameHeader frame{};
  std::uint32_t prev = 0;
  std::uint32_t next = 0;
};

// A count above the in-memory index (a lock holder died between writing
// back the index and the header) counts empty slots, and the last message
// would find no neighbour behind it: the count drops to what the index
// holds.  Frames the last message still links to are ones that holder
// killed: the index was written after all of its posts.  Slots past the
// index hold nothing: start there, not at a count a damaged header may
// have set near 2^32.
void DropCountAboveIndex(MSG* area) {
  const QuimbAreaState& st = QuimbState(area);
  const std::uint64_t held = st.index.used / SQ_INDEX_ENTRY_SIZE;
  auto indexed = static_cast<std::uint32_t>(std::min<std::uint64_t>(area->num_msg, held));
  while (indexed > 0 && FrameOfEntry(st, indexed - 1) == 0) --indexed;
  if (indexed == 0 || indexed >= area->num_msg) return;
  const dword extra = area->num_msg - indexed;
  area->high_msg = area->high_msg > extra ? area->high_msg - extra : 0;
  area->num_msg = indexed;
}

// A writer that died after it indexed its message behind the tail, but
// before it counted it, left a message the next post counts in.  A kill
// under the lock counts it in first: killing the last message by the
// count would leave that entry behind the count, the header's tail on the
// freed frame and the relink at Unlock cutting the chain before it, and
// every later post refused.  (Unlocked, the relink runs before the count
// drops and keeps the chain.)  Where it cannot be counted, the kill goes
// on as before.
void CountDeadWritersMessage(MSG* area) {
  const QuimbAreaState& st = QuimbState(area);
  if (st.index.used < (std::uint64_t{area->num_msg} + 1) * SQ_INDEX_ENTRY_SIZE) return;
  ErrorKeeper keep;
  std::uint32_t dead = 0;
  (void)QuimbMendCountAndTail(area, &dead);
}

}  // namespace

void QuimbSettleCountsForKill(MSG* area, bool held_before) {
  DropCountAboveIndex(area);
  if (held_before) CountDeadWritersMessage(area);
}

namespace {

// The message's entry and frame.  -1 with ERR_BAD_FILE: none there.
int FindKilled(MSG* area, dword number, KillTarget* target) {
  const QuimbAreaState& st = QuimbState(area);
  QuimbIndexEntry entry;
  target->number = number;
  if (number == 0 || !QuimbTableEntry(st, number - 1, &entry) || entry.frame_ofs == 0 ||
      QuimbReadFrameHeader(area, entry.frame_ofs, &target->frame) != 0 ||
      target->frame.frame_kind != SQ_FRAME_MESSAGE) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  target->ofs = entry.frame_ofs;
  return 0;
}

// The neighbours are the index's: the message chain follows the
// numbering, and a link a crash or damage left at odds with it is mended
// by the relink instead of followed.  (The last message by count may have
// stale entries behind it.)  Both must be messages.
int FindNeighbours(MSG* area, KillTarget* target) {
  const QuimbAreaState& st = QuimbState(area);
  const dword number = target->number;
  target->prev = number >= 2 ? FrameOfEntry(st, number - 2) : 0;
  target->next = FrameOfEntry(st, number);
  if (number >= area->num_msg && target->next != target->frame.next_ofs) target->next = 0;
  if ((number >= 2 && target->prev == 0) || (number < area->num_msg && target->next == 0) ||
      target->prev == target->ofs || target->next == target->ofs) {
    SetError(ERR_BAD_CHAIN);  // a hole in the index: no neighbour to join
    return -1;
  }
  QuimbFrameHeader neighbour;
  for (const std::uint32_t ofs : {target->prev, target->next}) {
    const int read = ReadNeighbour(area, ofs, &neighbour);
    if (read != 0) {
      SetError(read == -1 ? ERR_BAD_FILE : ERR_BAD_CHAIN);
      return -1;
    }
  }
  return 0;
}

// The chain ends and the position as they are without the frame.
void UnlinkInMemory(QuimbAreaState& st, const KillTarget& target) {
  if (target.prev == 0) st.header.msg_head = target.next;
  if (target.next == 0) st.header.msg_tail = target.prev;
  if (st.cursor.next_ofs == target.ofs) st.cursor.next_ofs = target.next;
  if (st.cursor.prev_ofs == target.ofs) st.cursor.prev_ofs = target.prev;
  if (st.cursor.ofs == target.ofs) st.cursor.ofs = target.next;
}

// With the killed message current, the one before it becomes current (or
// the position before the first); a later current message moves down.
void MoveCursorAfterKill(MSG* area, dword number) {
  if (area->cur_msg > number) {
    --area->cur_msg;
    return;
  }
  if (area->cur_msg != number) return;
  ErrorKeeper keep;
  QuimbFrameHeader before;
  if (number - 1 == 0 || QuimbLocateMsg(area, number - 1, nullptr, nullptr, &before, true) != 0)
    QuimbRewind(area);
}

}  // namespace

sword QuimbKillMsg(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  QuimbAreaState& st = QuimbState(area);
  if (st.files.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  // Unlocked, the kill holds the byte lock and the index for its own
  // length, so it cannot race a lock holder's index write-back.
  UnlockedKill guard{area};
  if (!area->locked) {
    if (QuimbLockFileWaiting(area) != 0) return -1;
    guard.locked_here = true;
    if (QuimbRefreshBaseHeader(area) != 0 || QuimbLoadIndex(area) != 0) return -1;
  }
  QuimbSettleCountsForKill(area, !guard.locked_here);
  KillTarget target;
  if (FindKilled(area, number, &target) != 0 || FindNeighbours(area, &target) != 0) return -1;
  if (QuimbReservePendingFree(area) != 0 || MarkForRelink(st, target.prev) != 0) return -1;
  UnlinkInMemory(st, target);

  // On disk the index goes first, then the chain is joined around the
  // frame, and only then is the frame made free: at every point the chain
  // holds each frame the index names, in its order, and no frame is free
  // while a chain or the index still leads to it.  Under the lock all of
  // it waits for Unlock.
  QuimbRemoveIndexEntry(area, number - 1);
  QuimbDeferFree(area, target.ofs, target.frame);
  if (guard.locked_here && (QuimbWriteIndex(area) != 0 || QuimbRelinkKilled(area) != 0)) return -1;
  if (area->num_msg > 0) --area->num_msg;
  if (area->high_msg > 0) --area->high_msg;
  MoveCursorAfterKill(area, number);
  // The header names the chain's new ends before the frame goes free.
  if (guard.locked_here && (QuimbSyncBaseHeader(area, false) != 0 || QuimbFreePending(area) != 0))
    return -1;
  return QuimbSyncBaseHeader(area, false) == 0 ? 0 : -1;
}

}  // namespace purlex::quimb
