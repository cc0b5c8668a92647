// Opening messages by number (gaps stepped over), reading them, closing.
#include <cstring>
#include <utility>

#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

constexpr dword kFail = 0xFFFFFFFFu;

// Loads the first message from n on (step +1) or down (step -1) that
// exists; the number it stopped at goes to *at.
int LoadStepping(MSG* area, std::int64_t n, int step, JamMsgHandle* h, dword* at) {
  const std::int64_t low = St(area).base.base_msg_num;
  const std::int64_t high = area->high_msg;
  if (n < low && step > 0) n = low;
  for (; n >= low && n <= high && n > 0; n += step) {
    *at = static_cast<dword>(n);
    if (LoadMessage(area, *at, h) == 0) return 0;
    if (msgbaseerr != ERR_NO_ENTRY) return -1;
  }
  SetError(ERR_NO_ENTRY);
  return -1;
}

int OpenStored(MSG* area, dword number, JamMsgHandle* h) {
  dword at = number;
  int r;
  if (number == MSGN_NEXT) {
    r = LoadStepping(area, std::int64_t{area->cur_msg} + 1, 1, h, &at);
  } else if (number == MSGN_PREVIOUS) {
    r = LoadStepping(area, std::int64_t{area->cur_msg} - 1, -1, h, &at);
  } else {
    if (number == MSGN_CURRENT) at = area->cur_msg;
    r = at == 0 ? (SetError(ERR_NO_ENTRY), -1) : LoadMessage(area, at, h);
  }
  // A damaged message is still passed: the next step goes on from it.
  if (r != 0 && msgbaseerr != ERR_NO_ENTRY && number >= MSGN_NEXT) area->cur_msg = at;
  if (r != 0) return -1;
  JamAreaState& st = St(area);
  h->stored = true;
  h->number = at;
  h->counter = st.base.mod_counter;
  area->cur_msg = at;
  st.last.valid = true;
  st.last.number = at;
  st.last.offset = h->header_offset;
  st.last.counter = h->counter;
  st.last.header = h->header;
  return 0;
}

// The control information, made once per message; a walk that finds a
// subfield running past its record marks the message damaged.
bool Derive(JamMsgHandle* h) {
  if (h->derived) return true;
  const std::span<const unsigned char> sub(h->subfields.data(), h->subfields.size());
  bool damaged = false;
  if (!DeriveControl(h->header, sub, &h->ctrl, &damaged)) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  h->damaged = damaged;
  h->derived = true;
  return true;
}

// Whether the subfields run past their record, without making the
// control information: a read that does not ask for it needs none.
void CheckSubfields(JamMsgHandle* h) {
  if (h->derived || h->checked) return;
  SubfieldWalk walk({h->subfields.data(), h->subfields.size()});
  SubfieldView v;
  while (walk.Next(&v)) {
  }
  h->damaged = walk.damaged();
  h->checked = true;
}

// replies[1..] along the chain of reply_next links from replies[0].
void FollowReplies(MSG* area, XMSG* x) {
  ErrorKeeper keep;
  for (int i = 1; i <= kReplyChainSteps && x->replies[i - 1] != 0; ++i) {
    MsgHeader r;
    std::uint32_t offset;
    if (FixedHeaderOf(area, x->replies[i - 1], &r, &offset) != 0) return;
    for (int j = 0; j < i; ++j)
      if (x->replies[j] == r.reply_next) return;  // a loop
    x->replies[i] = r.reply_next;
  }
}

// The area's spare handle made new (its buffers kept), else a new one.
ObjPtr<JamMsgHandle> TakeHandle(JamAreaState& st) {
  JamMsgHandle* h = std::exchange(st.spare, nullptr);
  if (!h) return MakeObj<JamMsgHandle>();
  h->pub = MSGH{};
  h->mode = 0;
  h->stored = h->damaged = h->derived = h->checked = h->tail_sized = false;
  h->number = h->header_offset = h->counter = h->text_in_jdt = 0;
  h->subfields.Clear();
  h->ctrl.Clear();
  h->tail.Clear();
  // The pending parts were released when it was given back.
  h->pending = h->pending_has_header = h->pending_has_ctrl = h->pending_has_text = false;
  h->pending_total = 0;
  return ObjPtr<JamMsgHandle>(h);
}

void GiveBackHandle(JamAreaState& st, JamMsgHandle* h) {
  if (st.spare) {
    ObjDeleter<JamMsgHandle>()(h);
    return;
  }
  h->pending_ctrl.Release();
  h->pending_text.Release();
  st.spare = h;
}

}  // namespace

// The .jdt part of the text as far as the file holds it, and a CR before
// the SEEN-BY lines when the text does not end its last line.
void SizeText(MSG* area, JamMsgHandle* h) {
  if (h->tail_sized) return;
  JamAreaState& st = St(area);
  if (!DeriveTail({h->subfields.data(), h->subfields.size()}, &h->tail)) h->tail.Clear();
  const std::uint64_t start = h->header.offset;
  std::uint64_t end = start + h->header.txt_len;
  if (end > st.length[kJdt]) {
    const word saved = msgbaseerr;
    if (LengthNow(st, kJdt) < 0) msgbaseerr = saved;
  }
  if (end > st.length[kJdt]) end = st.length[kJdt] > start ? st.length[kJdt] : start;
  h->text_in_jdt = static_cast<std::uint32_t>(end - start);
  h->tail_sized = true;
  if (h->tail.empty() || h->text_in_jdt == 0) return;
  unsigned char last = '\r';
  if (sys::PRead(st.fd[kJdt], &last, 1, end - 1) == 1 && last != '\r' && last != '\n') {
    if (!h->tail.PushBack('\r')) return;
    std::memmove(h->tail.data() + 1, h->tail.data(), h->tail.size() - 1);
    h->tail[0] = '\r';
  }
}

MSGH* JamOpenMsg(MSG* area, word mode, dword number) {
  if (InvalidMh(area)) return nullptr;
  ObjPtr<JamMsgHandle> h = TakeHandle(St(area));
  if (!h) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  std::uint32_t rec;
  if (mode == MSGMODE_CREATE) {
    if (number != 0 && !RecordOf(area, number, &rec)) {
      SetError(ERR_NO_ENTRY);
      return nullptr;
    }
    h->number = number;
  } else if (number == 0 || OpenStored(area, number, h.get()) != 0) {
    if (number == 0) SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  h->pub.sq = area;
  h->pub.id = MSG_HANDLE_ID;
  h->mode = mode;
  ++St(area).open_msg_count;
  return &h.release()->pub;
}

sword JamCloseMsg(MSGH* msg) {
  if (InvalidMsgh(msg)) return -1;
  JamMsgHandle* h = Jh(msg);
  MSG* area = msg->sq;
  // Text announced but never brought: what came is stored.
  const int stored = h->pending ? JamCommitPending(h) : 0;
  --St(area).open_msg_count;
  h->pub.id = 0;
  GiveBackHandle(St(area), h);
  return stored == 0 ? 0 : -1;
}

dword JamReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                 dword ctrl_max, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return kFail;
  JamMsgHandle* h = Jh(msg);
  MSG* area = msg->sq;
  if (!h->stored) {
    SetError(ERR_BAD_HANDLE);  // a message being created has nothing to read yet
    return kFail;
  }
  if (ctrl_buf && ctrl_max) {
    if (!Derive(h)) return kFail;
  } else {
    CheckSubfields(h);
  }
  if (h->damaged) {
    SetError(ERR_BAD_FILE);
    return kFail;
  }
  if (header) {
    HeaderToXmsg(h->header, {h->subfields.data(), h->subfields.size()}, header);
    FollowReplies(area, header);
  }
  if (ctrl_buf && ctrl_max) {
    const std::size_t n = ctrl_max < h->ctrl.size() ? ctrl_max : h->ctrl.size();
    std::memcpy(ctrl_buf, h->ctrl.data(), n);
  }
  if (!text_buf) return 0;
  SizeText(area, h);
  const std::uint64_t total = std::uint64_t{h->text_in_jdt} + h->tail.size();
  const std::uint64_t avail = text_offset >= total ? 0 : total - text_offset;
  const dword count = static_cast<dword>(text_max == 0 || text_max > avail ? avail : text_max);
  dword done = 0;
  if (text_offset < h->text_in_jdt && count) {
    const dword n = count < h->text_in_jdt - text_offset ? count : h->text_in_jdt - text_offset;
    if (ReadAt(St(area), kJdt, text_buf, n, std::uint64_t{h->header.offset} + text_offset) != 0)
      return kFail;
    done = n;
  }
  if (done < count) {
    const std::uint64_t at = std::uint64_t{text_offset} + done - h->text_in_jdt;
    std::memcpy(text_buf + done, h->tail.data() + at, count - done);
  }
  msg->cur_pos = text_offset + count;
  return count;
}

sword JamSetCurPos(MSGH* msg, dword position) {
  if (InvalidMsgh(msg)) return -1;
  msg->cur_pos = position;
  return 0;
}

dword JamGetCurPos(MSGH* msg) {
  if (InvalidMsgh(msg)) return kFail;
  return msg->cur_pos;
}

dword JamGetTextLen(MSGH* msg) {
  if (!msg) return 0;
  JamMsgHandle* h = Jh(msg);
  if (!h->stored) return msg->bytes_written;
  SizeText(msg->sq, h);
  return static_cast<dword>(h->text_in_jdt + h->tail.size());
}

dword JamGetCtrlLen(MSGH* msg) {
  if (!msg) return 0;
  JamMsgHandle* h = Jh(msg);
  if (!h->stored || !Derive(h) || h->damaged) return 0;
  return static_cast<dword>(h->ctrl.size());
}

}  // namespace purlex::jam
