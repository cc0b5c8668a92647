// Opening messages (by number through the index, or along the frame links
// from the current one), reading them, closing them.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "msgbase/ctrlinfo.h"
#include "msgbase/handles.h"
#include "msgbase/quimb/quimb_internal.h"
#include "msgbase/xmsg_codec.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

enum class Reach { kCurrent, kNext, kPrevious, kByNumber };

// A handle cleared as a new one is: the area's spare when it keeps one,
// else a new block.  Null with ERR_NO_MEMORY.
QuimbMsgHandle* TakeHandle(QuimbAreaState& st) {
  QuimbMsgHandle* h = st.spare_msg.release();
  if (!h) h = static_cast<QuimbMsgHandle*>(MemAlloc(sizeof(QuimbMsgHandle)));
  if (!h) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  // What the frame read brings is used only as far as it reached.
  std::memset(h, 0, offsetof(QuimbMsgHandle, image));
  h->image.got = 0;
  return h;
}

// Keeps one closed handle for the next open; frees any other.
void GiveBackHandle(QuimbAreaState& st, QuimbMsgHandle* h) {
  if (st.spare_msg)
    MemFree(h);
  else
    st.spare_msg.reset(h);
}

// A handle that goes back to the area unless it is handed out.
struct HandleLease {
  QuimbAreaState& st;
  QuimbMsgHandle* h;
  ~HandleLease() {
    if (h) GiveBackHandle(st, h);
  }
  QuimbMsgHandle* Release() { return std::exchange(h, nullptr); }
};

// Bytes of the frame's data area at ofs that the data file holds: claimed
// sizes are believed no further (a frame in a small base may claim
// gigabytes, and callers size their buffers by them).
std::uint64_t DataHeld(QuimbAreaState& st, std::uint32_t ofs, std::uint64_t claimed) {
  const std::uint64_t start = std::uint64_t{ofs} + st.header.frame_header_size;
  if (start + claimed <= st.files.sqd_length_seen) return claimed;
  const std::int64_t len = sys::FileLength(st.files.sqd);  // the file may have grown
  if (len >= 0) st.files.sqd_length_seen = static_cast<std::uint64_t>(len);
  if (start + claimed <= st.files.sqd_length_seen) return claimed;
  return st.files.sqd_length_seen > start ? st.files.sqd_length_seen - start : 0;
}

void FillFromFrame(QuimbAreaState& st, QuimbMsgHandle* h, std::uint32_t ofs,
                   const QuimbFrameHeader& f) {
  h->has_frame_header = true;
  h->frame_header = f;
  h->frame_offset = ofs;
  if (!QuimbSizesAgree(f)) {
    // Lengths from a damaged frame would send reads past it.
    h->damaged = true;
    return;
  }
  const std::uint64_t held = DataHeld(st, ofs, f.used_size);
  const std::uint64_t after_xmsg = held > XMSG_SIZE ? held - XMSG_SIZE : 0;
  h->ctrl_length = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.ctrl_size, after_xmsg));
  h->text_length = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(f.used_size - f.ctrl_size - XMSG_SIZE, after_xmsg - h->ctrl_length));
}

// How an open reaches its frame from the current position.
struct Route {
  Reach how = Reach::kByNumber;
  std::uint32_t target = 0;  // the frame
  dword number = 0;          // the number it will have (0: none yet)
};

// A step from the current message (current, next, previous) or, for any
// other number, the index.  The special numbers are kept in the handle.
Route ChooseRoute(MSG* area, dword number, QuimbMsgHandle* h) {
  const QuimbAreaState& st = QuimbState(area);
  const dword current = area->cur_msg;
  if (number == MSGN_CURRENT || number == current) {
    h->msg_number = MSGN_CURRENT;
    return {Reach::kCurrent, st.cursor.ofs, current};
  }
  if ((number == MSGN_NEXT || number == current + 1) && current != 0) {
    h->msg_number = MSGN_NEXT;
    return {Reach::kNext, st.cursor.next_ofs, current + 1};
  }
  if (number == MSGN_PREVIOUS || number == current - 1) {
    h->msg_number = MSGN_PREVIOUS;
    return {Reach::kPrevious, st.cursor.prev_ofs, current - 1};
  }
  // Message 1 from before the first is found through the index too: the
  // header's msg_head is not trusted to name it.
  const dword wanted = number == MSGN_NEXT ? 1 : number;
  h->msg_number = wanted;
  return {Reach::kByNumber, 0, wanted};
}

// Through the index, the message becoming current.
int OpenThroughIndex(MSG* area, QuimbMsgHandle* h, Route* route, QuimbFrameHeader* frame) {
  if (QuimbLocateMsg(area, route->number, &route->target, nullptr, frame, true, &h->image) != 0)
    return -1;
  route->how = Reach::kByNumber;
  return 0;
}

// A number is what the index says it is, and what a kill of it removes:
// a step whose link is at odds with the index (left by a crash, by damage
// or by a lock holder at work) goes through the index instead.
int CheckStepAgainstIndex(MSG* area, QuimbMsgHandle* h, Route* route, QuimbFrameHeader* frame) {
  QuimbIndexEntry entry;
  if (QuimbNumberEntry(area, route->number - 1, &entry) != 0) return -1;
  return entry.frame_ofs == route->target ? 0 : OpenThroughIndex(area, h, route, frame);
}

// Along the link to route's frame, which becomes current.
int StepAlongLink(MSG* area, QuimbMsgHandle* h, const Route& route, std::uint32_t here,
                  QuimbFrameHeader* out) {
  QuimbAreaState& st = QuimbState(area);
  if (route.target == 0) {
    if (route.how == Reach::kPrevious) QuimbRewind(area);
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  if (route.how != Reach::kCurrent && route.target == here) {
    SetError(ERR_BAD_CHAIN);
    return -1;
  }
  QuimbFrameHeader frame;
  if (QuimbReadFrame(area, route.target, &frame, &h->image) != 0) return -1;
  if (frame.frame_kind != SQ_FRAME_MESSAGE) {
    SetError(ERR_BAD_CHAIN);  // a link must lead to a message frame
    return -1;
  }
  area->cur_msg = route.number;
  st.cursor.ofs = route.target;
  st.cursor.next_ofs = frame.next_ofs;
  st.cursor.prev_ofs = frame.prev_ofs;
  *out = frame;
  return 0;
}

MSGH* OpenExisting(MSG* area, dword number) {
  QuimbAreaState& st = QuimbState(area);
  const std::uint32_t here = st.cursor.ofs;
  if (number == MSGN_CURRENT && (here == 0 || here == st.header.file_end)) {
    SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  HandleLease lease{st, TakeHandle(st)};
  QuimbMsgHandle* h = lease.h;
  if (!h) return nullptr;
  Route route = ChooseRoute(area, number, h);
  QuimbFrameHeader frame;
  if (route.how == Reach::kByNumber) {
    if (OpenThroughIndex(area, h, &route, &frame) != 0) return nullptr;
  } else if (route.number != 0 && CheckStepAgainstIndex(area, h, &route, &frame) != 0) {
    return nullptr;
  }
  if (route.how != Reach::kByNumber && StepAlongLink(area, h, route, here, &frame) != 0)
    return nullptr;
  FillFromFrame(st, h, route.target, frame);
  h->opened_as = area->cur_msg;
  return reinterpret_cast<MSGH*>(lease.Release());
}

// n bytes from offset `at` of the frame's data area: from what the open
// read brought when it holds them all, else read.  The count got, or -1.
std::int64_t ReadData(const QuimbAreaState& st, const QuimbMsgHandle* h, std::uint64_t at,
                      dword count, byte* buf) {
  const std::uint32_t got = h->image.got;
  const std::uint64_t held = got > SQ_FRAME_HEADER_SIZE ? got - SQ_FRAME_HEADER_SIZE : 0;
  if (at + count <= held) {
    std::memcpy(buf, h->image.bytes + SQ_FRAME_HEADER_SIZE + at, count);
    return count;
  }
  return QuimbReadData(h->pub.sq, buf, count,
                       std::uint64_t{h->frame_offset} + st.header.frame_header_size + at);
}

}  // namespace

MSGH* QuimbOpenMsg(MSG* area, word mode, dword number) {
  if (BadArea(area)) return nullptr;
  QuimbMsgHandle* h = nullptr;
  if (mode == MSGMODE_CREATE) {
    if (static_cast<sdword>(number) < 0 || number > area->num_msg) {
      SetError(ERR_NO_ENTRY);
      return nullptr;
    }
    h = TakeHandle(QuimbState(area));
    if (!h) return nullptr;
    h->msg_number = number;
  } else {
    if (number == 0) {
      SetError(ERR_NO_ENTRY);
      return nullptr;
    }
    h = QuimbHandle(OpenExisting(area, number));
    if (!h) return nullptr;
  }
  h->pub.sq = area;
  h->pub.id = MSG_HANDLE_ID;
  h->open_mode = mode;
  ++QuimbState(area).open_msg_count;
  return &h->pub;
}

sword QuimbCloseMsg(MSGH* msg) {
  if (BadMsg(msg)) return -1;
  QuimbMsgHandle* h = QuimbHandle(msg);
  MSG* area = msg->sq;
  QuimbAreaState& st = QuimbState(area);
  if (h->open_mode == MSGMODE_CREATE && h->frame_offset != 0 &&
      h->pub.bytes_written < h->declared_length) {
    // The file reaches the end of the extent the first write reserved.
    const std::uint64_t last = std::uint64_t{h->frame_offset} + st.header.frame_header_size +
                               XMSG_SIZE + h->ctrl_length + h->declared_length - 1;
    const unsigned char zero = 0;
    (void)QuimbPWrite(st, st.files.sqd, &zero, 1, last);
  }
  --st.open_msg_count;
  h->pub.id = 0;
  GiveBackHandle(st, h);
  return 0;
}

dword QuimbReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                   dword ctrl_max, byte* ctrl_buf) {
  constexpr dword kFail = MSGBASE_FAILED;
  if (BadMsg(msg)) return kFail;
  QuimbMsgHandle* h = QuimbHandle(msg);
  if (!h->has_frame_header) {
    // A message being created has nothing to read back yet.
    SetError(ERR_BAD_HANDLE);
    return kFail;
  }
  const QuimbAreaState& st = QuimbState(msg->sq);
  const bool is_message = h->frame_header.frame_kind == SQ_FRAME_MESSAGE && !h->damaged;

  const dword avail = text_offset >= h->text_length ? 0 : h->text_length - text_offset;
  const dword count = (text_max == 0 || text_max > avail) ? avail : text_max;
  const bool want_text = text_buf && count != 0;
  if (!header && !want_text && ctrl_max == 0) return 0;
  if (!is_message) {
    SetError(ERR_BAD_FILE);
    return kFail;
  }

  if (header) {
    if (h->image.got < SQ_FRAME_HEADER_SIZE + XMSG_SIZE) {
      SetError(ERR_BAD_FILE);
      return kFail;
    }
    DecodeXmsg(QuimbXmsgImage(h), header);
    header->from[XMSG_FROM_SIZE - 1] = 0;
    header->to[XMSG_TO_SIZE - 1] = 0;
    header->subj[XMSG_SUBJ_SIZE - 1] = 0;
    header->ftsc_date[XMSG_DATE_SIZE - 1] = 0;
    BlankControls(header->from);
    BlankControls(header->to);
    BlankControls(header->subj);
  }
  if (!want_text && ctrl_max == 0) return 0;

  msg->cur_pos = text_offset;
  if (ctrl_max != 0 && ctrl_buf) {
    // A part of it would leave the caller's buffer unterminated garbage.
    const dword n = ctrl_max < h->ctrl_length ? ctrl_max : h->ctrl_length;
    if (n != 0 && ReadData(st, h, XMSG_SIZE, n, ctrl_buf) != static_cast<std::int64_t>(n)) {
      SetError(ERR_BAD_FILE);
      return kFail;
    }
  }
  if (!want_text) return 0;
  const std::int64_t got =
      ReadData(st, h, std::uint64_t{XMSG_SIZE} + h->ctrl_length + text_offset, count, text_buf);
  if (got < 0) {
    SetError(ERR_BAD_FILE);
    return kFail;
  }
  msg->cur_pos += static_cast<dword>(got);
  return static_cast<dword>(got);
}

sword QuimbSetCurPos(MSGH* msg, dword position) {
  if (InvalidMsgh(msg)) return -1;
  msg->cur_pos = position;
  return 0;
}

dword QuimbGetCurPos(MSGH* msg) {
  if (InvalidMsgh(msg)) return MSGBASE_FAILED;
  return msg->cur_pos;
}

dword QuimbGetTextLen(MSGH* msg) { return msg ? QuimbHandle(msg)->text_length : 0; }
dword QuimbGetCtrlLen(MSGH* msg) { return msg ? QuimbHandle(msg)->ctrl_length : 0; }

}  // namespace purlex::quimb
