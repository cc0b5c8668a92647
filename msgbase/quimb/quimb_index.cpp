// Message numbers: positions in the .sqi index, read from the file while
// unlocked and from the in-memory copy under the lock; and the frame
// header primitives the rest of the driver builds on.
#include <algorithm>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

// Grows the table to hold at least `need` bytes, by no less than
// SQ_INDEX_GROWTH and by half again for large ones (appends stay cheap).
int GrowTable(QuimbAreaState& st, std::size_t need) {
  if (need <= st.index.capacity) return 0;
  // The table grows by the larger of 192 bytes and half its size: 192 bytes become 384, 1200
  // become 1800. A need beyond that is taken as it is.
  std::size_t cap =
      st.index.capacity + std::max<std::size_t>(SQ_INDEX_GROWTH, st.index.capacity / 2);
  if (cap < need) cap = need;
  void* p = MemRealloc(st.index.table.get(), cap);
  if (!p) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  (void)st.index.table.release();
  // The old pointer was released first because the reallocation has already dealt with that block;
  // a plain reset would free it a second time.
  st.index.table.reset(static_cast<unsigned char*>(p));
  st.index.capacity = cap;
  return 0;
}

// Closes the kills' gap: the table whole again, and the entries they
// emptied at its end zeros, for the write-back.
void CloseGap(QuimbIndexCache& ix) {
  if (ix.gap_len == 0) return;
  unsigned char* table = ix.table.get();
  // used leaves the gap out, so used - gap_at is what lies behind it. With five entries and entry
  // 1 removed, gap_at is 12, gap_len 12 and used 48: 36 bytes move from 24 to 12, and bytes 48 to
  // 59 become zeros.
  std::memmove(table + ix.gap_at, table + ix.gap_at + ix.gap_len, ix.used - ix.gap_at);
  // Rounded down to a whole entry, so the zeros start on an entry boundary even when the file
  // ended in a partial one.
  std::memset(table + ix.used / SQ_INDEX_ENTRY_SIZE * SQ_INDEX_ENTRY_SIZE, 0, ix.gap_len);
  ix.gap_at = ix.gap_len = 0;
}

}  // namespace

bool QuimbTableEntry(const QuimbAreaState& st, std::uint64_t pos, QuimbIndexEntry* entry) {
  const unsigned char* held = QuimbTableSlot(st, pos);
  if (held) DecodeIndexEntry(held, entry);
  return held != nullptr;
}

int QuimbFindEntryOf(MSG* area, std::uint32_t ofs, std::uint32_t* pos, QuimbIndexEntry* entry) {
  QuimbAreaState& st = QuimbState(area);
  // Without a table in memory the file is loaded for this search and dropped again below, so an
  // unlocked area keeps no copy that could go stale.
  const bool loaded_here = !(area->locked && st.index.table);
  if (loaded_here && QuimbLoadIndex(area) != 0) return -1;
  int found = 0;
  // The search runs to the end of the table, not to the message count, so it also finds an entry
  // the count does not cover yet. When nothing matches, *entry holds the last entry looked at.
  for (std::uint32_t slot = 0; !found && QuimbTableEntry(st, slot, entry); ++slot) {
    if (entry->frame_ofs == ofs) {
      *pos = slot;
      found = 1;
    }
  }
  if (loaded_here) QuimbDropIndex(st);
  return found;
}

int QuimbGetIndexEntry(MSG* area, std::uint32_t pos, QuimbIndexEntry* entry) {
  QuimbAreaState& st = QuimbState(area);
  if (area->locked && st.index.table) {
    if (!QuimbTableEntry(st, pos, entry)) {
      SetError(ERR_NO_ENTRY);
      return -1;
    }
  } else {
    unsigned char buf[SQ_INDEX_ENTRY_SIZE];
    // Widened before the multiplication: in 32 bits, position 357913942 would wrap round to byte
    // offset 8.
    const std::uint64_t at = std::uint64_t{pos} * SQ_INDEX_ENTRY_SIZE;
    const std::int64_t got = sys::PRead(st.files.sqi, buf, sizeof buf, at);
    if (got != static_cast<std::int64_t>(sizeof buf)) {
      // Past the end of the index there is no message; a read that fails
      // is damage (or the disk).
      SetError(got < 0 ? ERR_BAD_FILE : ERR_NO_ENTRY);
      return -1;
    }
    DecodeIndexEntry(buf, entry);
  }
  // The entry is already filled in when an empty slot is refused; QuimbMsgnToUid tells an empty
  // slot from a failed read by its zero frame_ofs.
  if (entry->frame_ofs != 0) return 0;
  SetError(ERR_NO_ENTRY);  // an empty slot
  return -1;
}

int QuimbNumberEntryFar(MSG* area, std::uint32_t slot, QuimbIndexEntry* entry) {
  QuimbAreaState& st = QuimbState(area);
  if (area->locked && st.index.table) return QuimbGetIndexEntry(area, slot, entry);
  if (!QuimbWindowSlot(st, slot)) {
    // Begun a little before slot, so that a step back is served as well.
    const std::uint32_t first = slot > 16 ? slot - 16 : 0;
    // For slot 100 the window starts at entry 84 and reaches entry 424. Near the end of the file
    // the read comes back short, which is no error here.
    const std::int64_t got = sys::PRead(st.files.sqi, st.window.bytes, sizeof st.window.bytes,
                                        std::uint64_t{first} * SQ_INDEX_ENTRY_SIZE);
    if (got < 0) {
      // The failed read may have disturbed the buffer, which first and held would still describe
      // as the old window.
      st.window.held = 0;
      SetError(ERR_BAD_FILE);
      return -1;
    }
    st.window.first = first;
    st.window.held = static_cast<std::uint32_t>(got);
  }
  // Looked up again because a short read may have ended before this slot, or in the middle of its
  // entry.
  const unsigned char* held = QuimbWindowSlot(st, slot);
  if (!held) {
    SetError(ERR_NO_ENTRY);  // past the end of the index
    return -1;
  }
  DecodeIndexEntry(held, entry);
  if (entry->frame_ofs != 0) return 0;
  SetError(ERR_NO_ENTRY);
  return -1;
}

int QuimbLoadIndex(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  // Changes not yet written are lost here, so a caller that wants them kept must write the index
  // first.
  QuimbDropIndex(st);
  // Up to the first hole: a sparse index claiming gigabytes holds its
  // entries before it, and the file is never written past what is loaded.
  const std::int64_t len = sys::DataExtent(st.files.sqi);
  if (len < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const auto n = static_cast<std::size_t>(len);
  // The extra bytes leave room for 16 appends, and they keep the table non-null for an empty file:
  // a null table means the index is not loaded.
  MemPtr<unsigned char> table(static_cast<unsigned char*>(MemAlloc(n + SQ_INDEX_GROWTH)));
  if (!table) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  if (n > 0 && sys::PRead(st.files.sqi, table.get(), n, 0) != len) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  st.index.table = std::move(table);
  st.index.capacity = n + SQ_INDEX_GROWTH;
  // An empty dirty range sits at the end, not at 0, so that the min and max in QuimbPutIndexEntry
  // widen it correctly from the first change on.
  st.index.used = st.index.dirty_start = st.index.dirty_end = n;
  return 0;
}

int QuimbWriteIndex(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  if (!st.index.table) return -1;
  // Dirty offsets are file offsets as well, which holds only while the table has no gap in it.
  CloseGap(st.index);
  if (st.index.dirty_start != st.index.dirty_end) {
    const unsigned char* from = st.index.table.get() + st.index.dirty_start;
    const std::size_t n = st.index.dirty_end - st.index.dirty_start;
    // Once more before giving up; on failure the table stays, changes and
    // all, for the caller to try again or drop.
    // NOLINTNEXTLINE(misc-redundant-expression): the same write, tried again
    if (QuimbWriteAt(st, st.files.sqi, from, n, st.index.dirty_start) != 0 &&
        QuimbWriteAt(st, st.files.sqi, from, n, st.index.dirty_start) != 0) {
      QuimbCommit(st, st.files.sqi);
      return -1;
    }
    // dirty_end stays at the furthest byte the table has reached, so slots emptied by later
    // removals still fall inside the range written back.
    st.index.dirty_start = st.index.dirty_end;
  }
  // Reached with nothing dirty too, since entries written straight to the file may still await
  // their commit.
  QuimbCommit(st, st.files.sqi);
  return 0;
}

int QuimbFlushIndex(MSG* area) {
  if (QuimbWriteIndex(area) != 0) return -1;
  // Dropped only after a successful write; on failure the table and its changes remain in memory.
  QuimbDropIndex(QuimbState(area));
  return 0;
}

void QuimbDropIndex(QuimbAreaState& st) {
  st.index.table.reset();
  st.index.capacity = st.index.used = st.index.dirty_start = st.index.dirty_end = 0;
  st.index.gap_at = st.index.gap_len = 0;
}

int QuimbReserveIndex(MSG* area, std::size_t bytes) {
  QuimbAreaState& st = QuimbState(area);
  // With no table in use, entries go straight to the file and need no room.
  if (!area->locked || !st.index.table) return 0;
  CloseGap(st.index);
  // bytes is the size of the whole table, not an addition to it. Once this succeeds, a put ending
  // within that size cannot fail for lack of memory.
  return GrowTable(st, bytes);
}

int QuimbPutIndexEntry(MSG* area, const QuimbIndexEntry& entry, std::uint32_t pos) {
  QuimbAreaState& st = QuimbState(area);
  const std::uint64_t at = std::uint64_t{pos} * SQ_INDEX_ENTRY_SIZE;
  unsigned char buf[SQ_INDEX_ENTRY_SIZE];
  EncodeIndexEntry(entry, buf);
  if (area->locked && st.index.table) {
    if (at > st.index.used) {  // only replace, or add right behind
      SetError(ERR_BAD_FILE);
      return -1;
    }
    const std::size_t end = static_cast<std::size_t>(at) + SQ_INDEX_ENTRY_SIZE;
    // at counts entries as if there were no gap, so the gap must go before at can serve as an
    // offset into the table.
    CloseGap(st.index);
    if (GrowTable(st, end) != 0) return -1;
    std::memcpy(st.index.table.get() + at, buf, sizeof buf);
    st.index.used = std::max(st.index.used, end);
    st.index.dirty_end = std::max(st.index.dirty_end, end);
    // Replacing entry 10 of 100 loaded ones gives the range 120 to 1200: everything behind the
    // entry is written back with it.
    st.index.dirty_start = std::min(st.index.dirty_start, static_cast<std::size_t>(at));
    return 0;
  }
  if (QuimbPWrite(st, st.files.sqi, buf, sizeof buf, at) != static_cast<std::int64_t>(sizeof buf)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

void QuimbRemoveIndexEntry(MSG* area, std::uint32_t pos) {
  QuimbIndexCache& ix = QuimbState(area).index;
  const std::uint64_t byte_pos = std::uint64_t{pos} * SQ_INDEX_ENTRY_SIZE;
  // pos counts entries as earlier removals left them; one past the end is ignored without an
  // error.
  if (!ix.table || byte_pos + SQ_INDEX_ENTRY_SIZE > ix.used) return;
  unsigned char* table = ix.table.get();
  const auto at = static_cast<std::size_t>(byte_pos);
  // The gap moves to the entry, which joins it: only the entries between
  // the old gap and this one move.
  if (ix.gap_len > 0 && at < ix.gap_at)
    std::memmove(table + at + SQ_INDEX_ENTRY_SIZE + ix.gap_len, table + at + SQ_INDEX_ENTRY_SIZE,
                 ix.gap_at - at - SQ_INDEX_ENTRY_SIZE);
  else if (ix.gap_len > 0)
    std::memmove(table + ix.gap_at, table + ix.gap_at + ix.gap_len, at - ix.gap_at);
  // Six entries, entry 4 removed: gap at 48, used 60. Removing entry 1 then moves entries 2 and 3
  // from 24 to 36, and the gap becomes 12 to 35. Removing the entry right behind the gap moves
  // nothing.
  ix.gap_at = at;
  ix.gap_len += SQ_INDEX_ENTRY_SIZE;
  ix.used -= SQ_INDEX_ENTRY_SIZE;
  // The next write-back starts at the top of the table and runs to dirty_end, which has not
  // shrunk, so the file's surplus slots are overwritten with zeros.
  ix.dirty_start = 0;
}

void QuimbRemoveIndexEntries(MSG* area, std::span<const dword> numbers) {
  QuimbIndexCache& ix = QuimbState(area).index;
  if (!ix.table || numbers.empty()) return;
  CloseGap(ix);
  unsigned char* table = ix.table.get();
  const std::size_t first = std::size_t{numbers.front() - 1} * SQ_INDEX_ENTRY_SIZE;
  std::size_t to = first, from = first;
  // Numbers 2 and 4 of five entries: entry 2 (counted from 0) moves from 24 to 12, then the last
  // one from 48 to 24, leaving used at 36 and 24 bytes to zero. A number out of order or given
  // twice would make at - from wrap.
  for (const dword n : numbers) {
    const std::size_t at = std::size_t{n - 1} * SQ_INDEX_ENTRY_SIZE;
    std::memmove(table + to, table + from, at - from);
    to += at - from;
    from = at + SQ_INDEX_ENTRY_SIZE;
  }
  std::memmove(table + to, table + from, ix.used - from);
  const std::size_t removed = from - to;
  ix.used -= removed;
  // Zeros where the gap's close puts them.
  std::memset(table + ix.used / SQ_INDEX_ENTRY_SIZE * SQ_INDEX_ENTRY_SIZE, 0, removed);
  ix.dirty_start = std::min(ix.dirty_start, first);
}

std::uint32_t QuimbReadDataBehindHeader(MSG* area, std::uint32_t ofs, std::uint32_t ahead,
                                        QuimbFrameImage* image) {
  // Data goes to byte 28 of the image whatever the header's size on disk, so readers of the image
  // need one layout. A failed read counts as no data, leaving just the header.
  const std::int64_t data =
      QuimbReadData(area, image->bytes + SQ_FRAME_HEADER_SIZE, std::size_t{XMSG_SIZE} + ahead,
                    std::uint64_t{ofs} + QuimbState(area).header.frame_header_size);
  return SQ_FRAME_HEADER_SIZE + static_cast<std::uint32_t>(data > 0 ? data : 0);
}

int QuimbWriteFrameHeader(MSG* area, std::uint32_t ofs, QuimbFrameHeader* h) {
  // Offset 0 stands for no frame, so callers may pass the link at either end of a chain without a
  // check.
  if (ofs == 0) return 0;
  h->signature = SQ_FRAME_SIGNATURE;
  unsigned char buf[SQ_FRAME_HEADER_SIZE];
  EncodeFrameHeader(*h, buf);
  QuimbAreaState& st = QuimbState(area);
  if (QuimbPWrite(st, st.files.sqd, buf, sizeof buf, ofs) !=
      static_cast<std::int64_t>(sizeof buf)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

int QuimbSetNextLink(MSG* area, std::uint32_t ofs, QuimbFrameHeader* scratch, std::uint32_t next) {
  if (ofs == 0) return 0;
  // The header is read first so that its other fields go back unchanged. scratch ends up holding
  // the header as written; the cursor and the chain's head and tail are the caller's to update.
  if (QuimbReadFrameHeader(area, ofs, scratch) != 0) return -1;
  scratch->next_ofs = next;
  return QuimbWriteFrameHeader(area, ofs, scratch);
}

int QuimbSetPrevLink(MSG* area, std::uint32_t ofs, QuimbFrameHeader* scratch, std::uint32_t prev) {
  if (ofs == 0) return 0;
  if (QuimbReadFrameHeader(area, ofs, scratch) != 0) return -1;
  scratch->prev_ofs = prev;
  return QuimbWriteFrameHeader(area, ofs, scratch);
}

int QuimbLocateMsg(MSG* area, std::uint32_t number, std::uint32_t* ofs, QuimbIndexEntry* entry,
                   QuimbFrameHeader* out, bool make_current, QuimbFrameImage* image) {
  QuimbIndexEntry local;
  QuimbIndexEntry* found = entry ? entry : &local;
  // Refused here because number - 1 would wrap to the largest position.
  if (number == 0) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  if (QuimbGetIndexEntry(area, number - 1, found) != 0) return -1;
  if (ofs) *ofs = found->frame_ofs;
  QuimbFrameHeader frame;
  // Read into a local, so *out is untouched on failure, although *ofs and the entry are already
  // set by then.
  if (QuimbReadFrame(area, found->frame_ofs, &frame, image) != 0) return -1;
  *out = frame;
  if (make_current) {
    QuimbAreaState& st = QuimbState(area);
    // The number and the cursor's offsets change together, and only after both entry and frame
    // were read; a failed lookup leaves the current message where it was.
    area->cur_msg = number;
    st.cursor.ofs = found->frame_ofs;
    st.cursor.next_ofs = frame.next_ofs;
    st.cursor.prev_ofs = frame.prev_ofs;
  }
  return 0;
}

UMSGID QuimbMsgnToUid(MSG* area, dword number) {
  if (InvalidMh(area)) return MSGBASE_FAILED;
  if (number == 0) return 0;
  const word before = msgbaseerr;
  // frame_ofs starts at 1 so that a lookup that fails before decoding an entry is not taken for an
  // empty slot, and its error stands.
  QuimbIndexEntry entry{1, 0, 0};
  if (QuimbGetIndexEntry(area, number - 1, &entry) == 0) return entry.uid;
  if (entry.frame_ofs == 0) msgbaseerr = before;  // an empty slot is an answer, not a failure
  return 0;
}

dword QuimbUidToMsgn(MSG* area, UMSGID uid, word match) {
  if (InvalidMh(area)) return 0;
  if (uid == 0) return 0;
  QuimbAreaState& st = QuimbState(area);
  const bool loaded_here = !area->locked;
  if (loaded_here && QuimbLoadIndex(area) != 0) return 0;
  dword result = 0;
  QuimbIndexEntry entry, next;
  for (std::uint64_t slot = 0; slot < area->num_msg && QuimbTableEntry(st, slot, &entry); ++slot) {
    if (entry.uid == uid) {
      result = static_cast<dword>(slot + 1);
      break;
    }
    // This relies on uids ascending through the index. With uids 10, 20 and 30, a search for 25
    // gives number 3 at or above and 2 at or below; 35 at or below gives 3, and 5 gives 0.
    if (match == UIDMATCH_AT_OR_ABOVE && entry.uid > uid) {
      result = static_cast<dword>(slot + 1);
      break;
    }
    // A next uid equal to the one sought does not stop the search here, so the exact match wins on
    // the following step.
    if (match == UIDMATCH_AT_OR_BELOW && entry.uid != 0 && entry.uid < uid &&
        (slot + 1 >= area->num_msg || !QuimbTableEntry(st, slot + 1, &next) || next.uid > uid)) {
      result = static_cast<dword>(slot + 1);
      break;
    }
  }
  if (loaded_here) QuimbDropIndex(st);
  return result;
}

dword QuimbGetHighWater(MSG* area) {
  if (InvalidMh(area)) return 0;
  // The mark is kept as a uid, so it survives renumbering: when its message has been killed, the
  // nearest lower one answers.
  return QuimbUidToMsgn(area, area->high_water, UIDMATCH_AT_OR_BELOW);
}

sword QuimbSetHighWater(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  if (QuimbState(area).files.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  // Changed in memory only, nothing is written here. Number 0 clears the mark.
  area->high_water = QuimbMsgnToUid(area, number);
  return 0;
}

}  // namespace purlex::quimb
