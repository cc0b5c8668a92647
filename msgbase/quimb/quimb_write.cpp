// Writing messages: finding a frame (purging down to the message limit,
// then first fit along the free chain, else the end of the file), linking
// it into the message chain, storing header, control information and text,
// and indexing the new message.
#include <algorithm>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"
#include "msgbase/xmsg_codec.h"
#include "support/codec.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

struct Allocation {
  std::uint32_t ofs = 0;     // X: the chosen frame
  QuimbFrameHeader found{};  // A: its header as found (merged in memory)
  bool took_free_tail = false;
};

// A free frame the search may use: inside the tiled part of the file, on
// the chain where its back link says, and marked free.
bool UsableFree(const QuimbAreaState& st, std::uint32_t ofs, const QuimbFrameHeader& f,
                std::uint32_t expect_prev, std::int64_t sqd_len) {
  const std::uint64_t end = std::uint64_t{ofs} + st.header.frame_header_size + f.data_size;
  return f.frame_kind == SQ_FRAME_FREE && f.prev_ofs == expect_prev && end <= st.header.file_end &&
         end <= static_cast<std::uint64_t>(sqd_len) && f.next_ofs != ofs;
}

// Purges down to the limit, then finds room for `need` data bytes.
int AllocFrame(MSG* area, QuimbMsgHandle* h, std::uint32_t need, std::uint32_t ctrl_len,
               std::int64_t sqd_len, Allocation* out) {
  QuimbAreaState& st = AreaStateOf(area);
  std::uint32_t g = st.header.free_head;

  if (h->msg_number == 0 && st.header.msg_limit != 0) {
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
    // The purge is done when its index and freed frames are on disk.
    if (unlock && QuimbUnlock(area) != 0) return -1;
  }

  // A frame that cannot be read or trusted ends the search, and the message
  // goes to the end of the file; the write does not fail for it.
  const word saved = msgbaseerr;
  std::uint32_t expect_prev = 0;
  const std::uint32_t fhs = st.header.frame_header_size;
  while (g != 0) {
    QuimbFrameHeader a;
    if (g < SQ_BASE_HEADER_SIZE || QuimbReadFrameHeader(area, g, &a) != 0 ||
        !UsableFree(st, g, a, expect_prev, sqd_len))
      break;
    std::uint32_t last = g;  // the last frame of the chain taken in so far
    while (a.data_size < need && a.next_ofs != 0 &&
           std::uint64_t{g} + fhs + a.data_size == a.next_ofs) {
      QuimbFrameHeader b;
      if (QuimbReadFrameHeader(area, a.next_ofs, &b) != 0 ||
          !UsableFree(st, a.next_ofs, b, last, sqd_len))
        break;
      a.data_size += fhs + b.data_size;
      last = a.next_ofs;
      a.next_ofs = b.next_ofs;
    }
    if (a.data_size >= need) {
      out->ofs = g;
      out->found = a;
      out->took_free_tail = last != g && last == st.header.free_tail;
      msgbaseerr = saved;
      return 0;
    }
    expect_prev = last;
    g = a.next_ofs;
  }
  msgbaseerr = saved;
  out->ofs = st.header.file_end;
  out->found = QuimbFrameHeader{};
  out->found.ctrl_size = ctrl_len;
  out->took_free_tail = false;
  return 0;
}

// Whether index slot n holds a message: 1, 0 when it is empty, -1 when it
// lies beyond the index (or cannot be read).
int SlotHolds(MSG* area, std::uint32_t n) {
  QuimbAreaState& st = AreaStateOf(area);
  QuimbIndexEntry e;
  if (area->locked && st.index.table) return QuimbTableEntry(st, n, &e) ? e.frame_ofs != 0 : -1;
  unsigned char buf[SQ_INDEX_ENTRY_SIZE];
  if (sys::PRead(st.files.sqi, buf, sizeof buf, std::uint64_t{n} * SQ_INDEX_ENTRY_SIZE) !=
      static_cast<std::int64_t>(sizeof buf))
    return -1;
  return codec::GetU32(buf) != 0;
}

// What a process that died between writes leaves for the next new
// message, mended before it is placed:
// - a count above the index (the index went to disk without the messages
//   killed under the lock, the header did not): empty slots at the end of
//   the count hold no message, and the new one goes right behind the last;
// - a tail pointer that is not the index's last message;
// - the tail linked to a frame behind it.  When that frame is indexed
//   right behind the count, its message is whole (data went in first) and
//   is counted now; when no entry names it, it never became a message, and
//   *dead names it for the new message to link over or overwrite.  An
//   entry anywhere else is damage: ERR_BAD_CHAIN.
int MendCountAndTail(MSG* area, std::uint32_t* dead) {
  QuimbAreaState& st = AreaStateOf(area);
  *dead = 0;
  while (area->num_msg > 0 && SlotHolds(area, area->num_msg - 1) == 0) {
    --area->num_msg;
    if (area->high_msg > 0) --area->high_msg;
  }
  // The tail is the last message the index holds; the header's may be a
  // dead process's stale one (a lock holder that died after writing back
  // the index), and so may file_end and next_uid: a new frame appended
  // there would land on that message, a new uid repeat its uid.
  QuimbFrameHeader tail, d;
  QuimbIndexEntry last;
  const word saved = msgbaseerr;
  if (area->num_msg == 0) {
    if (SlotHolds(area, 0) != 1) st.header.msg_head = st.header.msg_tail = 0;
  } else if (QuimbGetIndexEntry(area, area->num_msg - 1, &last) == 0 &&
             last.frame_ofs != st.header.msg_tail &&
             QuimbReadFrameHeader(area, last.frame_ofs, &tail) == 0 &&
             tail.frame_kind == SQ_FRAME_MESSAGE) {
    st.header.msg_tail = last.frame_ofs;
    if (last.uid >= st.header.next_uid) st.header.next_uid = last.uid + 1;
    const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
    const std::uint64_t end =
        std::uint64_t{last.frame_ofs} + st.header.frame_header_size + tail.data_size;
    if (end > st.header.file_end && sqd_len >= 0 && end <= static_cast<std::uint64_t>(sqd_len) &&
        end <= 0xFFFFFFFFu)
      st.header.file_end = static_cast<std::uint32_t>(end);
  }
  msgbaseerr = saved;
  // Under the lock, a tail whose successor was killed links on to it until
  // Unlock: nothing behind it is a message.
  while (st.header.msg_tail != 0 && !QuimbRelinkPending(st, st.header.msg_tail)) {
    if (QuimbReadFrameHeader(area, st.header.msg_tail, &tail) != 0) return -1;
    if (tail.frame_kind != SQ_FRAME_MESSAGE) {
      SetError(ERR_BAD_CHAIN);
      return -1;
    }
    if (tail.next_ofs == 0) return 0;
    const std::uint32_t behind = tail.next_ofs;
    QuimbIndexEntry e;
    std::uint32_t pos = 0;
    if (QuimbGetIndexEntry(area, area->num_msg, &e) == 0 && e.frame_ofs == behind) {
      pos = area->num_msg;
    } else {
      msgbaseerr = saved;
      const int named = QuimbFindEntryOf(area, behind, &pos, &e);
      if (named < 0) return -1;
      if (named == 0) {
        *dead = behind;
        return 0;
      }
    }
    msgbaseerr = saved;
    // Counted only as the whole frame it would be had its writer lived: a
    // frame reaching past the file would send the next one further out.
    const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
    if (pos != area->num_msg || QuimbReadFrameHeader(area, behind, &d) != 0 ||
        d.frame_kind != SQ_FRAME_MESSAGE || d.prev_ofs != st.header.msg_tail ||
        !QuimbSizesAgree(d) ||
        std::uint64_t{behind} + st.header.frame_header_size + d.data_size >
            std::min<std::uint64_t>(sqd_len < 0 ? 0 : static_cast<std::uint64_t>(sqd_len),
                                    0xFFFFFFFFu)) {
      SetError(ERR_BAD_CHAIN);
      return -1;
    }
    ++area->num_msg;
    ++area->high_msg;
    st.header.msg_tail = behind;
    if (e.uid >= st.header.next_uid) st.header.next_uid = e.uid + 1;
    const std::uint64_t end = std::uint64_t{behind} + st.header.frame_header_size + d.data_size;
    if (end > st.header.file_end) st.header.file_end = static_cast<std::uint32_t>(end);
  }
  return 0;
}

// The slot a new message's entry goes to must be free and no further out
// than right behind the index: counts that disagree with the index would
// overwrite a stored message's entry or stretch the file.
int CheckNewSlot(MSG* area) {
  QuimbAreaState& st = AreaStateOf(area);
  const std::uint64_t q = std::uint64_t{area->num_msg} * SQ_INDEX_ENTRY_SIZE;
  QuimbIndexEntry e{};
  bool taken = false;
  if (area->locked && st.index.table) {
    if (q > st.index.used)
      taken = true;
    else
      taken = QuimbTableEntry(st, area->num_msg, &e) && e.frame_ofs != 0;
  } else {
    const std::int64_t len = sys::FileLength(st.files.sqi);
    if (len < 0 || q > static_cast<std::uint64_t>(len)) {
      taken = true;
    } else if (q + SQ_INDEX_ENTRY_SIZE <= static_cast<std::uint64_t>(len)) {
      unsigned char buf[SQ_INDEX_ENTRY_SIZE];
      if (sys::PRead(st.files.sqi, buf, sizeof buf, q) != static_cast<std::int64_t>(sizeof buf))
        taken = true;
      else
        taken = codec::GetU32(buf) != 0;
    }
  }
  if (taken) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// Whether the frame header's worth of bytes at ofs holds only zeros.
bool NothingWrittenAt(const QuimbAreaState& st, std::uint32_t ofs) {
  unsigned char raw[SQ_FRAME_HEADER_SIZE];
  const std::int64_t got = sys::PRead(st.files.sqd, raw, sizeof raw, ofs);
  if (got < 0) return false;
  for (std::int64_t i = 0; i < got; ++i)
    if (raw[i] != 0) return false;
  return true;
}

// A file_end inside the last frame of a chain (a header that a dead or
// damaged writer left behind): a frame placed there would overwrite that
// frame's tail, so file_end moves to its end first.
void MendFileEndInsideTail(MSG* area, std::int64_t sqd_len_signed) {
  const auto sqd_len = static_cast<std::uint64_t>(sqd_len_signed);
  QuimbAreaState& st = AreaStateOf(area);
  ErrorKeeper keep;
  for (const std::uint32_t ofs : {st.header.msg_tail, st.header.free_tail}) {
    QuimbFrameHeader f;
    if (ofs == 0 || ofs >= st.header.file_end || QuimbReadFrameHeader(area, ofs, &f) != 0) continue;
    const std::uint64_t end = std::uint64_t{ofs} + st.header.frame_header_size + f.data_size;
    if (end > st.header.file_end && end <= sqd_len)
      st.header.file_end = static_cast<std::uint32_t>(end);
  }
}

// A frame appended at file_end must land on no stored frame and leave no
// hole: file_end may lie past the file's end only by the extent its last
// message reserved and has not filled yet.
int CheckFileEnd(MSG* area, std::int64_t sqd_len, const QuimbFrameHeader* tail,
                 std::uint32_t dead) {
  QuimbAreaState& st = AreaStateOf(area);
  const std::uint64_t end = st.header.file_end;
  bool ok = end >= SQ_BASE_HEADER_SIZE;
  if (ok && end > static_cast<std::uint64_t>(sqd_len)) {
    QuimbFrameHeader t{};
    if (!tail) {
      if (st.header.msg_tail == 0 || QuimbReadFrameHeader(area, st.header.msg_tail, &t) != 0)
        t.data_size = 0;
      tail = &t;
    }
    ok = st.header.msg_tail != 0 &&
         std::uint64_t{st.header.msg_tail} + st.header.frame_header_size + tail->data_size == end;
  } else if (ok && end < static_cast<std::uint64_t>(sqd_len)) {
    // Bytes behind file_end: left by a write that failed or by a writer
    // that died, unless a chain leads to the frame there or it waits for
    // the free chain.
    const word saved = msgbaseerr;
    QuimbFrameHeader f, prev;
    const auto at = static_cast<std::uint32_t>(end);
    for (const QuimbPendingFree& p : st.pending.frees) ok = ok && p.ofs != at;
    if (ok && at != dead && QuimbReadFrameHeader(area, at, &f) == 0) {
      if (f.prev_ofs == 0)
        ok = st.header.msg_head != at && st.header.free_head != at;
      else
        ok = !(QuimbReadFrameHeader(area, f.prev_ofs, &prev) == 0 && prev.next_ofs == at);
    } else if (ok && at != dead) {
      // No frame begins there: only the zeros a failed write leaves before
      // its data may be written over, not the inside of a stored frame.
      ok = NothingWrittenAt(st, at);
    }
    msgbaseerr = saved;
  }
  if (!ok) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// Header, control information (a first write only) and text into the
// frame at ofs.  Text goes after what was written before when appending
// and never beyond the declared length.
int WriteData(QuimbAreaState& st, QuimbMsgHandle* h, std::uint32_t ofs, const XMSG* header,
              const byte* ctrl_buf, dword ctrl_len, const byte* text_buf, dword text_len,
              bool append) {
  std::uint64_t p = std::uint64_t{ofs} + st.header.frame_header_size;
  if (header) {
    EncodeXmsg(*header, XmsgImage(h));
    if (WriteAt(st, st.files.sqd, XmsgImage(h), XMSG_SIZE, p) != 0) return -1;
  }
  p += XMSG_SIZE;
  if (!append) {
    if (ctrl_buf && WriteAt(st, st.files.sqd, ctrl_buf, ctrl_len, p) != 0) return -1;
    h->ctrl_length = ctrl_len;
    h->pub.bytes_written = 0;
  }
  p += h->ctrl_length;
  if (text_buf) {
    if (append) p += h->pub.bytes_written;
    const dword room = h->declared_length - h->pub.bytes_written;
    const dword n = text_len < room ? text_len : room;
    if (n != 0 && WriteAt(st, st.files.sqd, text_buf, n, p) != 0) return -1;
    h->pub.bytes_written += n;
  }
  return 0;
}

struct LockForWrite {
  MSG* area;
  bool held = false;
  ~LockForWrite() {
    if (held) QuimbUnlockFile(area);
  }
};

// The index entry of the message in frame h->frame_offset: where it was
// at open, else wherever kills since have moved it.  Under the byte lock.
// -1 with ERR_BAD_FILE when no entry names the frame (or ERR_NO_MEMORY).
int FindOwnEntry(MSG* area, const QuimbMsgHandle* h, std::uint32_t* pos, QuimbIndexEntry* e) {
  const word saved = msgbaseerr;
  if (h->opened_as != 0 && QuimbGetIndexEntry(area, h->opened_as - 1, e) == 0 &&
      e->frame_ofs == h->frame_offset) {
    *pos = h->opened_as - 1;
    msgbaseerr = saved;
    return 0;
  }
  msgbaseerr = saved;
  const int found = QuimbFindEntryOf(area, h->frame_offset, pos, e);
  if (found < 0) return -1;
  if (found == 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// A header written over a stored message's own: its index entry takes the
// new header's hash, as other programs find mail through it.  Nothing is
// written when the message has no entry any more.
int RewriteHeader(MSG* area, QuimbMsgHandle* h, const XMSG* header, const byte* text_buf,
                  dword text_len) {
  QuimbAreaState& st = AreaStateOf(area);
  LockForWrite lock{area};
  if (!area->locked) {
    if (QuimbLockFileWaiting(area) != 0) return -1;
    lock.held = true;
  }
  std::uint32_t pos = 0;
  QuimbIndexEntry e;
  if (FindOwnEntry(area, h, &pos, &e) != 0) return -1;
  if (WriteData(st, h, h->frame_offset, header, nullptr, 0, text_buf, text_len, true) != 0)
    return -1;
  const std::uint32_t hash = IndexHash(*header);
  if (e.to_hash == hash) return 0;
  e.to_hash = hash;
  return QuimbPutIndexEntry(area, e, pos);
}

// Until a first write has linked its frame, the handle keeps describing
// the frame it had, so that CloseMsg never pads outside it.
struct KeepHandleUntilLinked {
  QuimbMsgHandle* h;
  dword declared, ctrl, written;
  bool linked = false;
  explicit KeepHandleUntilLinked(QuimbMsgHandle* handle)
      : h(handle),
        declared(handle->declared_length),
        ctrl(handle->ctrl_length),
        written(handle->pub.bytes_written) {}
  ~KeepHandleUntilLinked() {
    if (linked) return;
    h->declared_length = declared;
    h->ctrl_length = ctrl;
    h->pub.bytes_written = written;
  }
};

}  // namespace

sword QuimbWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                    dword total_len, dword ctrl_len, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return -1;
  QuimbMsgHandle* h = MsgHandleOf(msg);
  MSG* area = msg->sq;
  QuimbAreaState& st = AreaStateOf(area);
  if (st.files.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }

  if (!ctrl_buf) ctrl_len = 0;
  if (!text_buf) text_len = 0;
  if (text_len == 0) text_buf = nullptr;
  if (ctrl_len == 0) ctrl_buf = nullptr;

  bool append = appending != 0;
  if (h->open_mode != MSGMODE_CREATE) {
    // In place, into the frame the handle was opened on.
    msg->bytes_written = 0;
    append = true;
    if (h->frame_header.frame_kind != SQ_FRAME_MESSAGE || h->damaged) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
  } else if (append && h->frame_offset == 0) {
    // No frame yet to append to.
    SetError(ERR_BAD_HANDLE);
    return -1;
  }
  if (ctrl_len != 0) {
    const std::size_t n = strnlen(reinterpret_cast<const char*>(ctrl_buf), ctrl_len);
    if (n < ctrl_len) ctrl_len = static_cast<dword>(n + 1);
  }

  LockForWrite lock{area};
  if (append) {
    ctrl_len = 0;
    ctrl_buf = nullptr;
  } else {
    if (!area->locked) {
      // Never without the byte lock: a lock holder's index write-back
      // would erase what we add.
      if (QuimbReopenFiles(area) != 0) return -1;
      if (QuimbLockFileWaiting(area) != 0) return -1;
      lock.held = true;
      if (QuimbSyncBaseHeader(area, false) != 0) return -1;
    }

    const std::uint64_t need64 = std::uint64_t{ctrl_len} + total_len + XMSG_SIZE;
    if (need64 > 0xFFFFFFFFu - st.header.frame_header_size - SQ_BASE_HEADER_SIZE) {
      SetError(ERR_NO_DISK_SPACE);  // frame offsets are 32 bits wide
      return -1;
    }
    const auto need = static_cast<std::uint32_t>(need64);
    std::uint32_t dead = 0;
    if ((h->msg_number == 0 || h->msg_number > area->num_msg) && MendCountAndTail(area, &dead) != 0)
      return -1;
    const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
    if (sqd_len < 0) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    MendFileEndInsideTail(area, sqd_len);
    Allocation al;
    if (AllocFrame(area, h, need, ctrl_len, sqd_len, &al) != 0) return -1;
    const std::uint32_t x = al.ofs;
    QuimbFrameHeader& a = al.found;
    const std::uint32_t fhs = st.header.frame_header_size;
    if (x == st.header.file_end && std::uint64_t{x} + fhs + need > 0xFFFFFFFFu) {
      SetError(ERR_NO_DISK_SPACE);
      return -1;
    }

    if (h->msg_number == 0) h->msg_number = area->num_msg + 1;
    bool replace = false;
    QuimbIndexEntry old_entry{};
    std::uint32_t old_ofs = 0;
    QuimbFrameHeader old{};
    if (h->msg_number <= area->num_msg) {
      // A message that exists by the count must be found: a read error
      // must not turn the replacement into a second copy.
      if (QuimbLocateMsg(area, h->msg_number, &old_ofs, &old_entry, &old, false) != 0 ||
          old.frame_kind != SQ_FRAME_MESSAGE || old_ofs == x) {
        SetError(ERR_BAD_FILE);
        return -1;
      }
      if (QuimbReservePendingFree(area) != 0) return -1;
      replace = true;
    }
    if (!replace) h->msg_number = area->num_msg + 1;

    // Everything that can refuse the write does so before the first byte
    // changes.
    QuimbFrameHeader tail{};
    if (!replace) {
      if (CheckNewSlot(area) != 0) return -1;
      const std::uint64_t q = std::uint64_t{area->num_msg} * SQ_INDEX_ENTRY_SIZE;
      if (QuimbReserveIndex(area, static_cast<std::size_t>(q) + SQ_INDEX_ENTRY_SIZE) != 0)
        return -1;
      if (st.header.msg_tail != 0) {
        if (QuimbReadFrameHeader(area, st.header.msg_tail, &tail) != 0) return -1;
        // (A tail whose killed successor waits for Unlock still links to it.)
        if (tail.frame_kind != SQ_FRAME_MESSAGE || (tail.next_ofs != 0 && tail.next_ofs != dead &&
                                                    !QuimbRelinkPending(st, st.header.msg_tail))) {
          SetError(ERR_BAD_CHAIN);
          return -1;
        }
      }
    }
    if (x == st.header.file_end &&
        CheckFileEnd(area, sqd_len, replace || st.header.msg_tail == 0 ? nullptr : &tail, dead) !=
            0)
      return -1;

    // The frame header as it will be.
    QuimbFrameHeader n = BlankFrameHeader();
    n.next_ofs = replace ? old.next_ofs : 0;
    n.prev_ofs = replace ? old.prev_ofs : st.header.msg_tail;
    if (replace && area->locked && st.index.table) {
      // The old frame's own links may still lead to messages killed under
      // the lock: its neighbours are the index's.
      QuimbIndexEntry e;
      n.prev_ofs =
          QuimbTableEntry(st, h->msg_number - 2, &e) && h->msg_number >= 2 ? e.frame_ofs : 0;
      n.next_ofs =
          h->msg_number < area->num_msg && QuimbTableEntry(st, h->msg_number, &e) ? e.frame_ofs : 0;
    }
    n.data_size = x == st.header.file_end ? need : a.data_size;
    n.used_size = need;
    n.ctrl_size = ctrl_len;
    n.frame_kind = SQ_FRAME_MESSAGE;

    // The data goes in first, while nothing refers to the frame: a write
    // that fails for a full disk leaves the base as it was.
    KeepHandleUntilLinked keep(h);
    h->declared_length = total_len;
    if (WriteData(st, h, x, header, ctrl_buf, ctrl_len, text_buf, text_len, false) != 0) return -1;
    if (QuimbWriteFrameHeader(area, x, &n) != 0) return -1;

    // Out of the free chain.
    QuimbFrameHeader scratch;
    if (x != st.header.file_end) {
      if (QuimbSetNextLink(area, a.prev_ofs, &scratch, a.next_ofs) != 0 ||
          QuimbSetPrevLink(area, a.next_ofs, &scratch, a.prev_ofs) != 0)
        return -1;
    } else {
      st.header.file_end = x + fhs + need;
    }
    if (st.header.free_head == x) st.header.free_head = a.next_ofs;
    if (st.header.free_tail == x || al.took_free_tail) st.header.free_tail = a.prev_ofs;

    // Into the message chain: in the old frame's place, or after the tail.
    if (replace) {
      old_entry.frame_ofs = x;
      if (header) old_entry.to_hash = IndexHash(*header);
      if (QuimbPutIndexEntry(area, old_entry, h->msg_number - 1) != 0) return -1;
      if (QuimbSetNextLink(area, n.prev_ofs, &scratch, x) != 0 ||
          QuimbSetPrevLink(area, n.next_ofs, &scratch, x) != 0)
        return -1;
      if (st.header.msg_head == old_ofs) st.header.msg_head = x;
      if (st.header.msg_tail == old_ofs) st.header.msg_tail = x;
      if (st.cursor.ofs == old_ofs) st.cursor.ofs = x;
      if (st.cursor.next_ofs == old_ofs) st.cursor.next_ofs = x;
      if (st.cursor.prev_ofs == old_ofs) st.cursor.prev_ofs = x;
      if (QuimbReleaseFrame(area, old_ofs, old) != 0) return -1;
    } else {
      if (st.header.msg_tail != 0) {
        tail.next_ofs = x;
        if (QuimbWriteFrameHeader(area, st.header.msg_tail, &tail) != 0) return -1;
      }
      st.header.msg_tail = x;
      if (st.cursor.next_ofs == 0) st.cursor.next_ofs = x;
    }
    if (st.header.msg_head == 0) st.header.msg_head = x;
    h->frame_offset = x;
    h->frame_header = n;
    keep.linked = true;

    QuimbIndexEntry e;
    e.frame_ofs = x;
    e.uid = st.header.next_uid++;
    e.to_hash = header ? IndexHash(*header) : 0;
    if (!replace) {
      if (QuimbPutIndexEntry(area, e, area->num_msg) != 0) return -1;
      ++area->num_msg;
      ++area->high_msg;
    }
    return QuimbSyncBaseHeader(area, false) == 0 ? 0 : -1;
  }

  if (h->open_mode != MSGMODE_CREATE && header)
    return RewriteHeader(area, h, header, text_buf, text_len) == 0 ? 0 : -1;
  return WriteData(st, h, h->frame_offset, header, nullptr, 0, text_buf, text_len, true) == 0 ? 0
                                                                                              : -1;
}

}  // namespace purlex::quimb
