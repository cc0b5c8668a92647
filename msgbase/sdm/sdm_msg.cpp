// *.MSG messages: open by number or neighbour, new numbers, reading of the
// header, control information and text, positions and UIDs.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/platform.h"

namespace purlex::sdm {

namespace {

constexpr dword kFailed = 0xFFFFFFFFUL;
constexpr std::size_t kFirstChunk = 512;
// Each clash with another program's new file costs a rescan; give up
// after this many.
constexpr int kCreateAttempts = 32;

unsigned OpenFlags(word mode) {
  switch (mode) {
    case MSGMODE_READ: return sys::kRead;
    case MSGMODE_WRITE: return sys::kWrite;
    default: return sys::kReadWrite;
  }
}

// Creates the file of a number no other program has taken: the file is
// made exclusively, and when it exists already the list is rescanned and
// the next number tried.  Returns the descriptor (number in *number), or
// -1 with the error set.
int CreateNewNumber(MSG* area, dword* number) {
  SDMAREA* sa = Sdm(area);
  dword tried = 0;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    dword next = std::max(area->high_msg, tried) + 1;
    if (area->isecho && next == 1) next = 2;  // 1 holds the high-water mark
    if (next > kMaxNumber) break;
    const int fd = sys::Open(SdmMessagePath(sa, next),
                             sys::kReadWrite | sys::kCreate | sys::kExclusive);
    if (fd >= 0) {
      area->high_msg = next;
      *number = next;
      return fd;
    }
    if (errno != EEXIST) break;
    tried = next;
    if (!SdmScanDirectory(area)) return -1;
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

enum class Load { kOk, kReadFailed, kNoMemory };

// Takes the kludge block at the start of the body as control information,
// reading the header with it.  The block is taken whole, however long.
Load LoadControl(SdmMsgHandle* h) {
  std::size_t chunk = kFirstChunk;
  for (;;) {
    const std::size_t want = kHeaderSize + chunk;
    MemPtr<char[]> buf = MemNewZeroed<char[]>(want + 1);
    if (!buf) return Load::kNoMemory;
    const std::int64_t n = sys::PRead(h->file_handle, buf.get(), want, 0);
    if (n < 0) return Load::kReadFailed;
    const std::size_t got = static_cast<std::size_t>(n);
    if (got >= kHeaderSize) {
      std::memcpy(h->head, buf.get(), kHeaderSize);
      h->head_valid = true;
    }
    const std::size_t body = got > kHeaderSize ? got - kHeaderSize : 0;
    if (body == 0) {
      h->ctrl_state = CtrlState::kEmpty;
      return Load::kOk;
    }
    const char* text = buf.get() + kHeaderSize;
    const char* after = text;
    char* ctrl = COPYTOCONTROLBUF(text, &after, nullptr);
    if (!ctrl) return Load::kNoMemory;
    const std::size_t block = static_cast<std::size_t>(after - text);
    if (block >= body && got == want) {
      // The block may go on past what was read.
      MemFree(ctrl);
      chunk *= 4;
      continue;
    }
    MemPtr<char[]> raw = MemNewZeroed<char[]>(std::strlen(ctrl) + 1);
    if (!raw) {
      MemFree(ctrl);
      return Load::kNoMemory;
    }
    std::memcpy(raw.get(), ctrl, std::strlen(ctrl) + 1);
    h->ctrl_info = ctrl;
    h->ctrl_raw = raw.release();
    h->ctrl_info_len = static_cast<sdword>(std::strlen(ctrl) + 1);
    h->kludge_bytes = static_cast<dword>(block);
    h->ctrl_state = CtrlState::kTaken;
    return Load::kOk;
  }
}

bool EnsureControl(SdmMsgHandle* h) {
  if (h->ctrl_state != CtrlState::kNotLoaded) return true;
  switch (LoadControl(h)) {
    case Load::kOk: return true;
    case Load::kReadFailed: SetError(ERR_BAD_FILE); return false;
    case Load::kNoMemory: SetError(ERR_NO_MEMORY); return false;
  }
  return false;
}

// Applies the zone and point lines to the header's addresses.  They are
// applied from the body's own lines each time, so every header read of
// the handle gives the same addresses.
bool ApplyAddressLines(SdmMsgHandle* h, XMSG* header) {
  if (h->ctrl_state != CtrlState::kTaken) return true;
  const std::size_t len = std::strlen(h->ctrl_raw) + 1;
  char* ctrl = static_cast<char*>(MemAlloc(len));
  if (!ctrl) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  std::memcpy(ctrl, h->ctrl_raw, len);
  CONVERTCONTROLINFO(ctrl, &header->orig, &header->dest);
  MemFree(h->ctrl_info);
  h->ctrl_info = ctrl;
  h->ctrl_info_len = static_cast<sdword>(std::strlen(ctrl) + 1);
  return true;
}

bool ReadHeader(SdmMsgHandle* h, XMSG* header) {
  if (!h->head_valid) {
    if (sys::PRead(h->file_handle, h->head, kHeaderSize, 0) !=
        static_cast<std::int64_t>(kHeaderSize)) {
      SetError(ERR_BAD_FILE);
      return false;
    }
    h->head_valid = true;
  }
  SDMHEADER sh;
  DecodeHeader(h->head, &sh);
  SdmHeaderToXmsg(&sh, header, _mi.def_zone);
  StripNasties(reinterpret_cast<char*>(header->from));
  StripNasties(reinterpret_cast<char*>(header->to));
  StripNasties(reinterpret_cast<char*>(header->subj));
  return true;
}

}  // namespace

void SdmDropControl(SdmMsgHandle* h) {
  MemFree(h->ctrl_info);
  MemFree(h->ctrl_raw);
  h->ctrl_info = nullptr;
  h->ctrl_raw = nullptr;
  h->ctrl_info_len = -1;
  h->kludge_bytes = 0;
  h->ctrl_state = CtrlState::kNotLoaded;
}

MSGH* SdmOpenMsg(MSG* area, word mode, dword number) {
  if (InvalidMh(area)) return nullptr;
  SDMAREA* sa = Sdm(area);
  const word* first = sa->numbers.begin();
  const word* last = sa->numbers.end();

  if (number == MSGN_CURRENT) {
    number = area->cur_msg;
  } else if (number == MSGN_PREVIOUS || number == MSGN_NEXT) {
    const word* it;
    if (number == MSGN_PREVIOUS) {
      it = area->cur_msg > kMaxNumber
               ? last
               : std::lower_bound(first, last, static_cast<word>(area->cur_msg));
      it = it == first ? last : it - 1;
    } else {
      it = area->cur_msg > kMaxNumber
               ? last
               : std::upper_bound(first, last, static_cast<word>(area->cur_msg));
    }
    if (it == last) {
      SetError(ERR_NO_ENTRY);
      return nullptr;
    }
    number = *it;
    area->cur_msg = number;
  } else if (mode != MSGMODE_CREATE && !SdmIsListed(sa, number)) {
    SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  const bool new_number = mode == MSGMODE_CREATE && number == 0;
  if (!new_number && (number == 0 || number > kMaxNumber)) {
    // No file name holds it.
    SetError(mode == MSGMODE_CREATE ? ERR_BAD_FILE : ERR_NO_ENTRY);
    return nullptr;
  }

  // Everything that can run out of memory comes before the file is made
  // or cut, so a failure leaves the disk as it was.
  auto h = MemNewZeroed<SdmMsgHandle>();
  if (!h || (mode == MSGMODE_CREATE && !SdmReserveOne(sa))) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }

  int fd;
  if (new_number) {
    fd = CreateNewNumber(area, &number);
    if (fd < 0) return nullptr;
    if (!SdmReserveOne(sa)) {  // the rescan may have replaced the list
      sys::Close(fd);
      sys::Remove(SdmMessagePath(sa, number));
      SetError(ERR_NO_MEMORY);
      return nullptr;
    }
  } else {
    unsigned flags = OpenFlags(mode);
    if (mode == MSGMODE_CREATE) flags |= sys::kCreate | sys::kTruncate;
    fd = sys::Open(SdmMessagePath(sa, number), flags);
    if (fd < 0) {
      SetError(mode == MSGMODE_CREATE ? ERR_BAD_FILE : ERR_NO_ENTRY);
      return nullptr;
    }
  }
  area->cur_msg = number;
  if (mode == MSGMODE_CREATE) SdmInsertNumber(area, static_cast<word>(number));

  h->pub.sq = area;
  h->pub.id = MSG_HANDLE_ID;
  h->pub.cur_pos = 0;
  h->body_len = mode == MSGMODE_CREATE ? 0 : -1;
  h->ctrl_info_len = -1;
  h->file_handle = fd;
  h->mode = mode;
  h->fresh = mode == MSGMODE_CREATE;
  ++sa->open_count;
  SetError(ERR_NONE);
  return &h.release()->pub;
}

sword SdmCloseMsg(MSGH* msg) {
  if (InvalidMsgh(msg)) return -1;
  SdmMsgHandle* h = Handle(msg);
  --Sdm(msg->sq)->open_count;
  SdmDropControl(h);
  sys::Close(h->file_handle);
  h->pub.id = 0;
  MemFree(h);
  SetError(ERR_NONE);
  return 0;
}

dword SdmReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max,
                 byte* text_buf, dword ctrl_max, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return kFailed;
  SdmMsgHandle* h = Handle(msg);
  if (!EnsureControl(h)) return kFailed;
  if (header) {
    if (!ReadHeader(h, header) || !ApplyAddressLines(h, header)) return kFailed;
  }
  dword n = 0;
  if (text_buf && text_max) {
    const std::uint64_t at = kHeaderSize + std::uint64_t{h->kludge_bytes} + text_offset;
    const std::int64_t got = sys::PRead(h->file_handle, text_buf, text_max, at);
    if (got < 0) {
      SetError(ERR_BAD_FILE);
      return kFailed;
    }
    n = static_cast<dword>(got);
    h->pub.cur_pos = text_offset + n;
  }
  if (ctrl_buf && ctrl_max && h->ctrl_info) {
    const std::size_t len = std::strlen(h->ctrl_info) + 1;
    std::memcpy(ctrl_buf, h->ctrl_info, std::min<std::size_t>(len, ctrl_max));
  }
  SetError(ERR_NONE);
  return n;
}

dword SdmGetTextLen(MSGH* msg) {
  SdmMsgHandle* h = Handle(msg);
  if (h->body_len < 0) {
    const std::int64_t len = sys::FileLength(h->file_handle);
    if (len < 0) return 0;
    const std::int64_t body = len - static_cast<std::int64_t>(kHeaderSize);
    h->body_len = body > 0 ? static_cast<sdword>(std::min<std::int64_t>(body, 0x7FFFFFFF)) : 0;
  }
  if (!EnsureControl(h)) return 0;
  const dword body = static_cast<dword>(h->body_len);
  return body > h->kludge_bytes ? body - h->kludge_bytes : 0;
}

dword SdmGetCtrlLen(MSGH* msg) {
  SdmMsgHandle* h = Handle(msg);
  if (!EnsureControl(h)) return 0;
  return h->ctrl_state == CtrlState::kTaken ? static_cast<dword>(h->ctrl_info_len) : 0;
}

sword SdmSetCurPos(MSGH* msg, dword position) {
  if (InvalidMsgh(msg)) return 0;
  msg->cur_pos = position;
  SetError(ERR_NONE);
  return 0;
}

dword SdmGetCurPos(MSGH* msg) {
  if (InvalidMsgh(msg)) return kFailed;
  SetError(ERR_NONE);
  return msg->cur_pos;
}

UMSGID SdmMsgnToUid(MSG* area, dword number) {
  if (InvalidMh(area)) return kFailed;
  SetError(ERR_NONE);
  return number;
}

dword SdmUidToMsgn(MSG* area, UMSGID uid, word match) {
  if (InvalidMh(area)) return kFailed;
  SetError(ERR_NONE);
  const SDMAREA* sa = Sdm(area);
  const word* first = sa->numbers.begin();
  const word* last = sa->numbers.end();
  const word* it = uid > kMaxNumber ? last : std::lower_bound(first, last, static_cast<word>(uid));
  if (it != last && *it == uid) return uid;
  if (match == UIDMATCH_AT_OR_ABOVE && it != last) return *it;
  if (match == UIDMATCH_AT_OR_BELOW && it != first) return *(it - 1);
  SetError(ERR_NO_ENTRY);
  return 0;
}

}  // namespace purlex::sdm
