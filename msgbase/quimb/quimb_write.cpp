// Writing messages: a first write places the frame, writes it while
// nothing refers to it, takes it off the free chain, links it into the
// message chain and indexes the new message; later writes append text, or
// rewrite a stored message's header in place.
#include <algorithm>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"
#include "msgbase/xmsg_codec.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

// Header, control information (a first write only) and text into the
// frame at ofs.  Text goes after what was written before when appending
// and never beyond the declared length.
int WriteData(QuimbAreaState& st, QuimbMsgHandle* h, std::uint32_t ofs, const XMSG* header,
              const byte* ctrl_buf, dword ctrl_len, const byte* text_buf, dword text_len,
              bool append) {
  std::uint64_t at = std::uint64_t{ofs} + st.header.frame_header_size;
  if (header) {
    EncodeXmsg(*header, QuimbXmsgImage(h));
    if (QuimbWriteAt(st, st.files.sqd, QuimbXmsgImage(h), XMSG_SIZE, at) != 0) return -1;
  }
  at += XMSG_SIZE;
  if (!append) {
    if (ctrl_buf && QuimbWriteAt(st, st.files.sqd, ctrl_buf, ctrl_len, at) != 0) return -1;
    h->ctrl_length = ctrl_len;
    h->pub.bytes_written = 0;
  }
  at += h->ctrl_length;
  if (text_buf) {
    if (append) at += h->pub.bytes_written;
    const dword room = h->declared_length - h->pub.bytes_written;
    const dword count = text_len < room ? text_len : room;
    if (count != 0 && QuimbWriteAt(st, st.files.sqd, text_buf, count, at) != 0) return -1;
    h->pub.bytes_written += count;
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
  {
    ErrorKeeper keep;
    if (h->opened_as != 0 && QuimbGetIndexEntry(area, h->opened_as - 1, e) == 0 &&
        e->frame_ofs == h->frame_offset) {
      *pos = h->opened_as - 1;
      return 0;
    }
  }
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
  QuimbAreaState& st = QuimbState(area);
  LockForWrite lock{area};
  if (!area->locked) {
    if (QuimbLockFileWaiting(area) != 0) return -1;
    lock.held = true;
  }
  std::uint32_t pos = 0;
  QuimbIndexEntry entry;
  if (FindOwnEntry(area, h, &pos, &entry) != 0) return -1;
  if (WriteData(st, h, h->frame_offset, header, nullptr, 0, text_buf, text_len, true) != 0)
    return -1;
  const std::uint32_t hash = IndexHash(*header);
  if (entry.to_hash == hash) return 0;
  entry.to_hash = hash;
  return QuimbPutIndexEntry(area, entry, pos);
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

// What a write brings: header, control information and text.
struct WriteParts {
  const XMSG* header;
  const byte* ctrl_buf;
  dword ctrl_len;
  const byte* text_buf;
  dword text_len;
  dword total_len;
};

// The first write of a created message.  Everything that can refuse the
// write does so before the first byte changes; then the writes go in the
// order that leaves the base sound wherever they stop.
class FirstWrite {
 public:
  FirstWrite(MSG* area, QuimbMsgHandle* h, const WriteParts& parts)
      : area_(area), st_(QuimbState(area)), h_(h), parts_(parts), lock_{area} {}

  int Run() {
    if (TakeLock() != 0 || PlaceFrame() != 0 || FindReplaced() != 0 || CheckBeforeWriting() != 0)
      return -1;
    KeepHandleUntilLinked keep(h_);
    h_->declared_length = parts_.total_len;
    if (TakeOffFreeChain() != 0 || WriteDetached() != 0) return -1;
    if (appended_) st_.header.file_end = ofs() + st_.header.frame_header_size + frame_.data_size;
    if ((replace_ ? LinkInOldPlace() : LinkAfterTail()) != 0) return -1;
    if (st_.header.msg_head == 0) st_.header.msg_head = ofs();
    h_->frame_offset = ofs();
    h_->frame_header = frame_;
    keep.linked = true;
    return IndexAndCount();
  }

 private:
  std::uint32_t ofs() const { return choice_.ofs; }

  // Never without the byte lock: a lock holder's index write-back would
  // erase what we add.
  int TakeLock() {
    if (area_->locked) return 0;
    if (QuimbReopenFiles(area_) != 0 || QuimbLockFileWaiting(area_) != 0) return -1;
    lock_.held = true;
    return QuimbSyncBaseHeader(area_, false);
  }

  // The frame's size, what a dead writer left mended, and the frame.
  int PlaceFrame() {
    const std::uint32_t frame_header_size = st_.header.frame_header_size;
    const std::uint64_t need = std::uint64_t{parts_.ctrl_len} + parts_.total_len + XMSG_SIZE;
    if (need > 0xFFFFFFFFu - frame_header_size - SQ_BASE_HEADER_SIZE) {
      SetError(ERR_NO_DISK_SPACE);  // frame offsets are 32 bits wide
      return -1;
    }
    need_ = static_cast<std::uint32_t>(need);
    if ((h_->msg_number == 0 || h_->msg_number > area_->num_msg) &&
        QuimbMendCountAndTail(area_, &dead_) != 0)
      return -1;
    sqd_len_ = sys::FileLength(st_.files.sqd);
    if (sqd_len_ < 0) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    QuimbMendFileEndInsideTail(area_, sqd_len_);
    if (QuimbChooseFrame(area_, h_, need_, parts_.ctrl_len, sqd_len_, &choice_) != 0) return -1;
    appended_ = ofs() == st_.header.file_end;
    if (appended_ && std::uint64_t{ofs()} + frame_header_size + need_ > 0xFFFFFFFFu) {
      SetError(ERR_NO_DISK_SPACE);
      return -1;
    }
    return 0;
  }

  // A message that exists by the count must be found: a read error must
  // not turn the replacement into a second copy.
  int FindReplaced() {
    if (h_->msg_number == 0) h_->msg_number = area_->num_msg + 1;
    if (h_->msg_number > area_->num_msg) {
      h_->msg_number = area_->num_msg + 1;
      return 0;
    }
    if (QuimbLocateMsg(area_, h_->msg_number, &old_ofs_, &old_entry_, &old_frame_, false) != 0 ||
        old_frame_.frame_kind != SQ_FRAME_MESSAGE || old_ofs_ == ofs()) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    if (QuimbReservePendingFree(area_) != 0) return -1;
    replace_ = true;
    return 0;
  }

  // A new message: a free slot right behind the index, room for it in
  // memory, and a tail that is a message with nothing behind it (a tail
  // whose killed successor waits for Unlock still links to it).
  int CheckNewMessage() {
    if (QuimbCheckNewSlot(area_) != 0) return -1;
    const std::uint64_t slot = std::uint64_t{area_->num_msg} * SQ_INDEX_ENTRY_SIZE;
    if (QuimbReserveIndex(area_, static_cast<std::size_t>(slot) + SQ_INDEX_ENTRY_SIZE) != 0)
      return -1;
    const std::uint32_t tail_ofs = st_.header.msg_tail;
    if (tail_ofs == 0) return 0;
    if (QuimbReadFrameHeader(area_, tail_ofs, &tail_) != 0) return -1;
    if (tail_.frame_kind != SQ_FRAME_MESSAGE ||
        (tail_.next_ofs != 0 && tail_.next_ofs != dead_ && !QuimbRelinkPending(st_, tail_ofs))) {
      SetError(ERR_BAD_CHAIN);
      return -1;
    }
    return 0;
  }

  int CheckBeforeWriting() {
    if (!replace_ && CheckNewMessage() != 0) return -1;
    const QuimbFrameHeader* known_tail = replace_ || st_.header.msg_tail == 0 ? nullptr : &tail_;
    if (appended_ && QuimbCheckFileEnd(area_, sqd_len_, known_tail, dead_) != 0) return -1;
    frame_ = NewFrameHeader();
    return 0;
  }

  // The frame header as it will be: in the old frame's place, or after
  // the tail.
  QuimbFrameHeader NewFrameHeader() const {
    QuimbFrameHeader frame = BlankFrameHeader();
    frame.next_ofs = replace_ ? old_frame_.next_ofs : 0;
    frame.prev_ofs = replace_ ? old_frame_.prev_ofs : st_.header.msg_tail;
    if (replace_ && area_->locked && st_.index.table) {
      // The old frame's own links may still lead to messages killed under
      // the lock: its neighbours are the index's.
      const dword number = h_->msg_number;
      QuimbIndexEntry entry;
      frame.prev_ofs =
          number >= 2 && QuimbTableEntry(st_, number - 2, &entry) ? entry.frame_ofs : 0;
      frame.next_ofs =
          number < area_->num_msg && QuimbTableEntry(st_, number, &entry) ? entry.frame_ofs : 0;
    }
    frame.data_size = appended_ ? AppendedDataSize() : choice_.found.data_size;
    frame.used_size = need_;
    frame.ctrl_size = parts_.ctrl_len;
    frame.frame_kind = SQ_FRAME_MESSAGE;
    return frame;
  }

  // An appended frame takes in the spare bytes a dead writer left behind
  // file_end: left behind a shorter frame they begin no frame, and once
  // another message is the tail no later append could tell them from a
  // stored frame.
  std::uint32_t AppendedDataSize() const {
    const std::uint64_t data_at = std::uint64_t{ofs()} + st_.header.frame_header_size;
    const std::uint64_t spare_end =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(sqd_len_), 0xFFFFFFFFu);
    return spare_end > data_at + need_ ? static_cast<std::uint32_t>(spare_end - data_at) : need_;
  }

  // The data goes in while nothing refers to the frame: a write that
  // fails for a full disk leaves the base as it was (a reused frame lost
  // to reuse at worst).
  int WriteDetached() {
    if (WriteData(st_, h_, ofs(), parts_.header, parts_.ctrl_buf, parts_.ctrl_len, parts_.text_buf,
                  parts_.text_len, false) != 0)
      return -1;
    return QuimbWriteFrameHeader(area_, ofs(), &frame_);
  }

  // A reused frame leaves the free chain on disk, the header's ends too,
  // before it is written as a message: a crash in between loses its space
  // to reuse, where the other order left a free chain leading to a message
  // and the next post writing over it.
  int TakeOffFreeChain() {
    const QuimbFrameHeader& found = choice_.found;
    if (appended_) return 0;
    QuimbFrameHeader scratch;
    if (QuimbSetNextLink(area_, found.prev_ofs, &scratch, found.next_ofs) != 0 ||
        QuimbSetPrevLink(area_, found.next_ofs, &scratch, found.prev_ofs) != 0)
      return -1;
    const std::uint32_t head = st_.header.free_head, tail = st_.header.free_tail;
    if (head == ofs()) st_.header.free_head = found.next_ofs;
    if (tail == ofs() || choice_.took_free_tail) st_.header.free_tail = found.prev_ofs;
    if (st_.header.free_head == head && st_.header.free_tail == tail) return 0;
    return QuimbWriteFreeEnds(area_);
  }

  // A replacement keeps its number and uid; the old frame is released
  // (under the lock, once the index no longer names it).
  int LinkInOldPlace() {
    old_entry_.frame_ofs = ofs();
    if (parts_.header) old_entry_.to_hash = IndexHash(*parts_.header);
    if (QuimbPutIndexEntry(area_, old_entry_, h_->msg_number - 1) != 0) return -1;
    QuimbFrameHeader scratch;
    if (QuimbSetNextLink(area_, frame_.prev_ofs, &scratch, ofs()) != 0 ||
        QuimbSetPrevLink(area_, frame_.next_ofs, &scratch, ofs()) != 0)
      return -1;
    for (std::uint32_t* link : {&st_.header.msg_head, &st_.header.msg_tail, &st_.cursor.ofs,
                                &st_.cursor.next_ofs, &st_.cursor.prev_ofs})
      if (*link == old_ofs_) *link = ofs();
    return QuimbReleaseFrame(area_, old_ofs_, old_frame_);
  }

  int LinkAfterTail() {
    if (st_.header.msg_tail != 0) {
      tail_.next_ofs = ofs();
      if (QuimbWriteFrameHeader(area_, st_.header.msg_tail, &tail_) != 0) return -1;
    }
    st_.header.msg_tail = ofs();
    if (st_.cursor.next_ofs == 0) st_.cursor.next_ofs = ofs();
    return 0;
  }

  // A new message is counted only after its frame and data are in place.
  // Every first write takes a uid, a replacement too (it keeps its own).
  int IndexAndCount() {
    QuimbIndexEntry entry;
    entry.frame_ofs = ofs();
    entry.uid = st_.header.next_uid++;
    entry.to_hash = parts_.header ? IndexHash(*parts_.header) : 0;
    if (!replace_) {
      if (QuimbPutIndexEntry(area_, entry, area_->num_msg) != 0) return -1;
      ++area_->num_msg;
      ++area_->high_msg;
    }
    return QuimbSyncBaseHeader(area_, false);
  }

  MSG* area_;
  QuimbAreaState& st_;
  QuimbMsgHandle* h_;
  const WriteParts& parts_;
  LockForWrite lock_;
  std::uint32_t need_ = 0;  // the data area's bytes
  std::uint32_t dead_ = 0;  // a frame a dead writer left behind the tail
  std::int64_t sqd_len_ = 0;
  FrameChoice choice_;
  bool appended_ = false;  // the frame goes at file_end
  bool replace_ = false;
  QuimbIndexEntry old_entry_{};
  std::uint32_t old_ofs_ = 0;
  QuimbFrameHeader old_frame_{};
  QuimbFrameHeader tail_{};
  QuimbFrameHeader frame_{};
};

// Writes through a handle of a stored message go into its own frame: no
// control information, the text from its start.  -1 when the frame is
// not a sound message.
int CheckInPlaceWrite(QuimbMsgHandle* h) {
  h->pub.bytes_written = 0;
  if (h->frame_header.frame_kind == SQ_FRAME_MESSAGE && !h->damaged) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

}  // namespace

sword QuimbWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                    dword total_len, dword ctrl_len, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return -1;
  QuimbMsgHandle* h = QuimbHandle(msg);
  MSG* area = msg->sq;
  QuimbAreaState& st = QuimbState(area);
  if (st.files.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (!ctrl_buf || !text_buf || text_len == 0 || ctrl_len == 0) {
    if (!ctrl_buf) ctrl_len = 0;
    if (!text_buf) text_len = 0;
    if (text_len == 0) text_buf = nullptr;
    if (ctrl_len == 0) ctrl_buf = nullptr;
  }
  const bool in_place = h->open_mode != MSGMODE_CREATE;
  if (in_place && CheckInPlaceWrite(h) != 0) return -1;
  const bool append = appending != 0 || in_place;
  if (append && h->frame_offset == 0) {
    SetError(ERR_BAD_HANDLE);  // no frame yet to append to
    return -1;
  }
  if (append) {
    if (in_place && header) return RewriteHeader(area, h, header, text_buf, text_len) == 0 ? 0 : -1;
    return WriteData(st, h, h->frame_offset, header, nullptr, 0, text_buf, text_len, true) == 0
               ? 0
               : -1;
  }
  if (ctrl_len != 0) {
    // The string and its NUL, not what lies behind it in the buffer.
    const std::size_t len = strnlen(reinterpret_cast<const char*>(ctrl_buf), ctrl_len);
    if (len < ctrl_len) ctrl_len = static_cast<dword>(len + 1);
  }
  const WriteParts parts{header, ctrl_buf, ctrl_len, text_buf, text_len, total_len};
  FirstWrite write(area, h, parts);
  return write.Run() == 0 ? 0 : -1;
}

}  // namespace purlex::quimb
