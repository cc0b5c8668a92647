// Killing a message: its frame leaves the message chain for the tail of
// the free chain, its index entry goes and every later message moves down
// one number.
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"

namespace purlex::quimb {
namespace {

// The frame of index entry n, or 0 when the index holds none there.
std::uint32_t FrameOfEntry(const QuimbAreaState& st, std::uint64_t n) {
  QuimbIndexEntry e;
  return QuimbTableEntry(st, n, &e) ? e.frame_ofs : 0;
}

// Reads the neighbour at ofs into *n and checks that it is a message
// frame whose link field names self.  0; -1 when no frame can be read
// there; -2 when it does not link back.
int ReadNeighbour(MSG* area, std::uint32_t ofs, std::uint32_t self, bool next_field,
                  QuimbFrameHeader* n) {
  if (ofs == 0) return 0;
  if (QuimbReadFrameHeader(area, ofs, n) != 0) return -1;
  const std::uint32_t link = next_field ? n->next_ofs : n->prev_ofs;
  return n->frame_kind == SQ_FRAME_MESSAGE && link == self ? 0 : -2;
}

// Undoes what the kill took on for an unlocked area.
struct UnlockedKill {
  MSG* area;
  bool locked_here = false;
  ~UnlockedKill() {
    if (!locked_here) return;
    QuimbDropIndex(St(area));
    QuimbUnlockFile(area);
  }
};

}  // namespace

int QuimbFreeFrame(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h) {
  QuimbAreaState& st = St(area);
  bool fresh_chain = st.free_head == 0 || st.free_tail == 0;
  if (!fresh_chain) {
    QuimbFrameHeader tail;
    const int r = QuimbReadFrameHeader(area, st.free_tail, &tail);
    if (r == -1) return -1;
    if (r != 0 || tail.frame_kind != SQ_FRAME_FREE || tail.next_ofs != 0 || st.free_tail == ofs) {
      // The chain's tail is not a free frame's: start the chain afresh
      // (its frames are lost to reuse, but no message is harmed).
      fresh_chain = true;
    } else {
      tail.next_ofs = ofs;
      if (QuimbWriteFrameHeader(area, st.free_tail, &tail) != 0) return -1;
      h->next_ofs = 0;
      h->prev_ofs = st.free_tail;
      st.free_tail = ofs;
    }
  }
  if (fresh_chain) {
    st.free_head = st.free_tail = ofs;
    h->next_ofs = h->prev_ofs = 0;
  }
  h->frame_kind = SQ_FRAME_FREE;
  if (QuimbWriteFrameHeader(area, ofs, h) != 0) return -1;
  return QuimbSyncBaseHeader(area, false);
}

sword QuimbKillMsg(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  QuimbAreaState& st = St(area);

  // Unlocked, the kill holds the byte lock and the index for its own
  // length, so it cannot race a lock holder's index write-back.
  UnlockedKill guard{area};
  if (!area->locked) {
    if (QuimbLockFileWaiting(area) != 0) return -1;
    guard.locked_here = true;
    if (QuimbRefreshBaseHeader(area) != 0 || QuimbLoadIndex(area) != 0) return -1;
  }

  // The index is in memory now, locked or not.
  QuimbIndexEntry e;
  const bool have_entry = number != 0 && QuimbTableEntry(st, number - 1, &e) && e.frame_ofs != 0;
  if (!have_entry) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const std::uint32_t f = e.frame_ofs;
  QuimbFrameHeader k;
  if (QuimbReadFrameHeader(area, f, &k) != 0 || k.frame_kind != SQ_FRAME_MESSAGE) {
    SetError(ERR_BAD_FILE);
    return -1;
  }

  // The links must agree with the index on both sides, and the neighbours
  // must link back: otherwise unlinking would cut the chain elsewhere.
  // (The last message by count may have stale entries behind it.)
  const std::uint32_t idx_prev = number >= 2 ? FrameOfEntry(st, number - 2) : 0;
  const bool next_agrees = k.next_ofs == FrameOfEntry(st, number) ||
                           (k.next_ofs == 0 && number >= area->num_msg);
  QuimbFrameHeader p{}, n{};
  int rp = 0, rn = 0;
  if (k.prev_ofs != idx_prev || !next_agrees ||
      (rp = ReadNeighbour(area, k.prev_ofs, f, true, &p)) != 0 ||
      (rn = ReadNeighbour(area, k.next_ofs, f, false, &n)) != 0) {
    SetError(rp == -1 || rn == -1 ? ERR_BAD_FILE : ERR_BAD_CHAIN);
    return -1;
  }
  if (k.prev_ofs != 0) {
    p.next_ofs = k.next_ofs;
    if (QuimbWriteFrameHeader(area, k.prev_ofs, &p) != 0) return -1;
  }
  if (k.next_ofs != 0) {
    n.prev_ofs = k.prev_ofs;
    if (QuimbWriteFrameHeader(area, k.next_ofs, &n) != 0) return -1;
  }
  // By the index, a frame without a predecessor was the head and one
  // without a follower the tail, whatever the header said.
  if (k.prev_ofs == 0) st.msg_head = k.next_ofs;
  if (k.next_ofs == 0) st.msg_tail = k.prev_ofs;
  if (st.cur_next_ofs == f) st.cur_next_ofs = k.next_ofs;
  if (st.cur_prev_ofs == f) st.cur_prev_ofs = k.prev_ofs;
  if (st.cur_ofs == f) st.cur_ofs = k.next_ofs;

  if (QuimbFreeFrame(area, f, &k) != 0) return -1;
  QuimbRemoveIndexEntry(area, number - 1);
  if (guard.locked_here && QuimbFlushIndex(area) != 0) return -1;

  if (area->num_msg > 0) --area->num_msg;
  if (area->high_msg > 0) --area->high_msg;

  if (area->cur_msg == number) {
    QuimbFrameHeader prev;
    const word saved = msgbaseerr;
    if (number - 1 == 0 || QuimbLocateMsg(area, number - 1, nullptr, nullptr, &prev, true) != 0)
      QuimbRewind(area);
    msgbaseerr = saved;
  } else if (area->cur_msg > number) {
    --area->cur_msg;
  }

  return QuimbSyncBaseHeader(area, false);
}

}  // namespace purlex::quimb
