// *.MSG messages: open by number or neighbour, new numbers, reading of the
// header, control information and text, positions and UIDs.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "msgbase/ctrlinfo.h"
#include "msgbase/handles.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/platform.h"

namespace purlex::sdm {

namespace {

constexpr dword kFailed = MSGBASE_FAILED;
// After a first clash with another program's new file the list is read
// again; after that the numbers above are tried in turn, with another
// rescan each time this many more of them turn out taken.
constexpr int kClashesPerRescan = 64;

unsigned OpenFlags(word mode) {
  switch (mode) {
    case MSGMODE_READ:
      return kMessageToRead;
    case MSGMODE_WRITE:
      return sys::kWrite | kMessageFile;
    default:
      return sys::kReadWrite | kMessageFile;
  }
}

// Creates the file of a number no other program has taken: the file is
// made exclusively, and when it exists already the next number is tried,
// the list rescanned now and then to learn what the others added.  Returns
// the descriptor (number in *number), or -1 with the error set: no number
// is left (ERR_NO_DISK_SPACE), or the system refused the file.
int CreateNewNumber(MSG* area, dword* number) {
  SDMAREA* sa = Sdm(area);
  int clashes = 0;
  for (dword next = area->high_msg + 1;; ++next) {
    // 1 holds the high-water mark in an echo area, and wherever one is
    // about to be written.
    if (next == 1 && (area->isecho || sa->mark_changed)) next = 2;
    if (next > kMaxNumber) {
      SetError(ERR_NO_DISK_SPACE);
      return -1;
    }
    const int fd = sys::Open(SdmMessagePath(sa, next),
                             sys::kReadWrite | sys::kCreate | sys::kExclusive | kMessageFile);
    if (fd >= 0) {
      area->high_msg = next;
      *number = next;
      return fd;
    }
    if (errno != EEXIST) {
      SetError(ErrorOfErrno(errno));
      return -1;
    }
    if (++clashes % kClashesPerRescan == 1) {
      if (!SdmScanDirectory(area)) return -1;
      next = std::max<dword>(next, area->high_msg);
    }
  }
}

enum class Load { kOk, kReadFailed, kNoMemory };

// Reads the header and the first body chunk in one go.
bool ReadFirst(SdmMsgHandle* h) {
  const std::int64_t n = sys::PRead(h->file_handle, h->first, kFirstRead, 0);
  if (n < 0) return false;
  h->first_len = static_cast<word>(n);
  h->first[n] = '\0';
  h->first_valid = true;
  return true;
}

// Keeps the control buffer of need bytes at the start of room (of 2 * need
// bytes), taken from block bytes of the body, as the handle's control
// information: after it goes the copy that address lines are applied to.
void KeepControl(SdmMsgHandle* h, char* room, std::size_t need, std::size_t block) {
  h->ctrl_raw = room;
  h->ctrl_conv = room + need;
  h->ctrl_info = room;
  h->ctrl_raw_len = static_cast<dword>(std::strlen(room));
  h->ctrl_info_len = static_cast<sdword>(h->ctrl_raw_len + 1);
  h->kludge_bytes = static_cast<dword>(block);
  h->ctrl_state = CtrlState::kTaken;
}

// A kludge block that goes on past the first chunk: read in growing
// chunks until its end is in sight.
Load LoadLongControl(SdmMsgHandle* h) {
  for (std::size_t chunk = kFirstChunk * 4;; chunk *= 4) {
    const std::size_t want = kHeaderSize + chunk;
    MemPtr<char[]> buf = MemNewZeroed<char[]>(want + 1);
    if (!buf) return Load::kNoMemory;
    const std::int64_t n = sys::PRead(h->file_handle, buf.get(), want, 0);
    if (n < 0) return Load::kReadFailed;
    const std::size_t got = static_cast<std::size_t>(n);
    const char* text = buf.get() + kHeaderSize;
    if (got <= kHeaderSize) {
      // Cut short since the first read: no body any more.
      h->ctrl_state = CtrlState::kEmpty;
      return Load::kOk;
    }
    const char* after = text;
    const std::size_t need = WalkKludgeBlock(text, nullptr, &after);
    if (static_cast<std::size_t>(after - text) >= got - kHeaderSize && got == want) continue;
    char* room = static_cast<char*>(MemAlloc(2 * need));
    if (!room) return Load::kNoMemory;
    WalkKludgeBlock(text, room, &after);
    KeepControl(h, room, need, static_cast<std::size_t>(after - text));
    return Load::kOk;
  }
}

// Takes the kludge block at the start of the body as control information,
// reading the header with it.  The block is taken whole, however long.
Load LoadControl(SdmMsgHandle* h) {
  if (!h->first_valid && !ReadFirst(h)) return Load::kReadFailed;
  const std::size_t got = h->first_len;
  if (got <= kHeaderSize) {
    h->ctrl_state = CtrlState::kEmpty;
    return Load::kOk;
  }
  const char* text = reinterpret_cast<const char*>(h->first) + kHeaderSize;
  const char* after = text;
  // At most kFirstChunk bytes are walked: the buffer fits in half the room.
  const std::size_t need = WalkKludgeBlock(text, h->ctrl_room, &after);
  const std::size_t block = static_cast<std::size_t>(after - text);
  // The block may go on past what was read.
  if (block >= got - kHeaderSize && got == kFirstRead) return LoadLongControl(h);
  KeepControl(h, h->ctrl_room, need, block);
  return Load::kOk;
}

bool EnsureControl(SdmMsgHandle* h) {
  if (h->ctrl_state != CtrlState::kNotLoaded) return true;
  switch (LoadControl(h)) {
    case Load::kOk:
      return true;
    case Load::kReadFailed:
      SetError(ERR_BAD_FILE);
      return false;
    case Load::kNoMemory:
      SetError(ERR_NO_MEMORY);
      return false;
  }
  return false;
}

// Applies the zone and point lines to the header's addresses.  They are
// applied from the body's own lines each time, so every header read of
// the handle gives the same addresses.
void ApplyAddressLines(SdmMsgHandle* h, XMSG* header) {
  if (h->ctrl_state != CtrlState::kTaken) return;
  std::memcpy(h->ctrl_conv, h->ctrl_raw, h->ctrl_raw_len + 1);
  CONVERTCONTROLINFO(h->ctrl_conv, &header->orig, &header->dest);
  h->ctrl_info = h->ctrl_conv;
  h->ctrl_info_len = static_cast<sdword>(std::strlen(h->ctrl_conv) + 1);
}

bool ReadHeader(SdmMsgHandle* h, XMSG* header) {
  if ((!h->first_valid && !ReadFirst(h)) || h->first_len < kHeaderSize) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  SDMHEADER sh;
  DecodeHeader(h->first, &sh);
  SdmHeaderToXmsg(&sh, header, _mi.def_zone);
  BlankControls(header->from);
  BlankControls(header->to);
  BlankControls(header->subj);
  return true;
}

}  // namespace

void SdmDropControl(SdmMsgHandle* h) {
  if (h->ctrl_raw != h->ctrl_room) MemFree(h->ctrl_raw);
  h->first_valid = false;
  h->ctrl_info = nullptr;
  h->ctrl_raw = nullptr;
  h->ctrl_conv = nullptr;
  h->ctrl_info_len = -1;
  h->ctrl_raw_len = 0;
  h->kludge_bytes = 0;
  h->ctrl_state = CtrlState::kNotLoaded;
}

namespace {

// Turns the special numbers into the one they stand for.  A neighbour
// becomes the current message.  False (ERR_NO_ENTRY) when there is none,
// or a number to be read is not listed.
bool ResolveNumber(MSG* area, word mode, dword* number) {
  const SDMAREA* sa = Sdm(area);
  const word* first = sa->numbers.begin();
  const word* last = sa->numbers.end();
  if (*number == MSGN_CURRENT) {
    *number = area->cur_msg;
  } else if (*number == MSGN_PREVIOUS || *number == MSGN_NEXT) {
    const word* it;
    if (*number == MSGN_PREVIOUS) {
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
      return false;
    }
    *number = *it;
    area->cur_msg = *number;
  } else if (mode != MSGMODE_CREATE && !SdmIsListed(sa, *number)) {
    SetError(ERR_NO_ENTRY);
    return false;
  }
  return true;
}

// A handle with its fields zeroed, the area's spare one when it has it.
// Its buffers are filled before they are read, so they are not cleared
// for every message.
MemPtr<SdmMsgHandle> NewHandle(SDMAREA* sa) {
  static_assert(std::is_standard_layout_v<SdmMsgHandle>);
  MemPtr<SdmMsgHandle> h = std::move(sa->spare_handle);
  if (!h) h.reset(static_cast<SdmMsgHandle*>(MemAlloc(sizeof(SdmMsgHandle))));
  if (h) std::memset(static_cast<void*>(h.get()), 0, offsetof(SdmMsgHandle, first));
  return h;
}

enum class Start { kMessage, kNoMessage, kUnreadable };

// Whether an existing file holds a whole header.  Where the mode lets it
// be read, its start is taken into the handle on the way: the one read of
// the header and the first kludge lines.
Start CheckStart(SdmMsgHandle* h) {
  if (h->mode == MSGMODE_WRITE) {
    const std::int64_t len = sys::FileLength(h->file_handle);
    if (len < 0) return Start::kUnreadable;
    return len < static_cast<std::int64_t>(kHeaderSize) ? Start::kNoMessage : Start::kMessage;
  }
  if (!ReadFirst(h)) return Start::kUnreadable;
  return h->first_len < kHeaderSize ? Start::kNoMessage : Start::kMessage;
}

}  // namespace

namespace {

// A number that no file name can hold fails before the disk is touched.
bool NumberHasName(word mode, dword number) {
  if (mode == MSGMODE_CREATE && number == 0) return true;  // a new number
  if (number != 0 && number <= kMaxNumber) return true;
  SetError(mode == MSGMODE_CREATE ? ERR_BAD_FILE : ERR_NO_ENTRY);
  return false;
}

// Opens (or makes) the file of the number; a new number is chosen here.
// *made: the file did not exist, so a failed write takes it away again.
// -1 with the error set: the code says why the system refused.
int OpenMessageFile(MSG* area, word mode, dword* number, bool* made) {
  SDMAREA* sa = Sdm(area);
  *made = mode == MSGMODE_CREATE;
  if (mode == MSGMODE_CREATE && *number == 0) {
    const int fd = CreateNewNumber(area, number);
    if (fd >= 0 && !SdmReserveOne(sa)) {  // the rescan may have replaced the list
      sys::Close(fd);
      sys::Remove(SdmMessagePath(sa, *number));
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    return fd;
  }
  unsigned flags = OpenFlags(mode);
  if (mode == MSGMODE_CREATE) {
    const int fd = sys::Open(SdmMessagePath(sa, *number), flags | sys::kCreate | sys::kExclusive);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) SetError(ErrorOfErrno(errno));
      return fd;
    }
    *made = false;  // a message replaced
    flags |= sys::kTruncate;
  }
  const int fd = SdmOpenMessage(sa, *number, flags);
  if (fd < 0) SetError(ErrorOfErrno(errno));
  return fd;
}

// Enters an opened message in the area and hands out its handle.
MSGH* Register(MSG* area, MemPtr<SdmMsgHandle> h, word mode, dword number, bool made) {
  SDMAREA* sa = Sdm(area);
  area->cur_msg = number;
  if (mode == MSGMODE_CREATE) SdmInsertNumber(area, static_cast<word>(number));
  SdmVouch(sa, static_cast<word>(number));
  h->pub.sq = area;
  h->pub.id = MSG_HANDLE_ID;
  h->pub.cur_pos = 0;
  h->body_len = mode == MSGMODE_CREATE ? 0 : -1;
  h->ctrl_info_len = -1;
  h->fresh = mode == MSGMODE_CREATE;
  h->made = made;
  h->number = static_cast<word>(number);
  ++sa->open_count;
  SetError(ERR_NONE);
  return &h.release()->pub;
}

}  // namespace

MSGH* SdmOpenMsg(MSG* area, word mode, dword number) {
  if (InvalidMh(area)) return nullptr;
  SDMAREA* sa = Sdm(area);
  if (mode != MSGMODE_READ && sa->read_only) {
    SetError(ERR_ACCESS);
    return nullptr;
  }
  const dword asked = number;
  const dword current = area->cur_msg;
  for (;;) {
    number = asked;
    if (!ResolveNumber(area, mode, &number) || !NumberHasName(mode, number)) return nullptr;
    // Everything that can run out of memory comes before the file is made
    // or cut, so a failure leaves the disk as it was.
    auto h = NewHandle(sa);
    if (!h || (mode == MSGMODE_CREATE && !SdmReserveOne(sa))) {
      SetError(ERR_NO_MEMORY);
      return nullptr;
    }
    bool made = false;
    const int fd = OpenMessageFile(area, mode, &number, &made);
    if (fd < 0) return nullptr;
    h->file_handle = fd;
    h->mode = mode;
    const Start start = mode == MSGMODE_CREATE ? Start::kMessage : CheckStart(h.get());
    if (start == Start::kMessage) return Register(area, std::move(h), mode, number, made);
    sys::Close(fd);
    if (start == Start::kUnreadable) {
      SetError(ERR_BAD_FILE);
      return nullptr;
    }
    // Too short for a header: not a message (perhaps not yet).  The number
    // goes from the list; the file stays as it is.
    SdmEraseNumber(area, static_cast<word>(number));
    if (asked != MSGN_NEXT && asked != MSGN_PREVIOUS) {
      SetError(ERR_NO_ENTRY);
      return nullptr;
    }
    area->cur_msg = current;
  }
}

sword SdmCloseMsg(MSGH* msg) {
  if (InvalidMsgh(msg)) return -1;
  SdmMsgHandle* h = Handle(msg);
  SDMAREA* sa = Sdm(msg->sq);
  --sa->open_count;
  SdmDropControl(h);
  sys::Close(h->file_handle);
  h->pub.id = 0;
  if (sa->spare_handle)
    MemFree(h);
  else
    sa->spare_handle.reset(h);
  SetError(ERR_NONE);
  return 0;
}

dword SdmReadMsg(MSGH* msg, XMSG* header, dword text_offset, dword text_max, byte* text_buf,
                 dword ctrl_max, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return kFailed;
  SdmMsgHandle* h = Handle(msg);
  if (!EnsureControl(h)) return kFailed;
  if (header) {
    if (!ReadHeader(h, header)) return kFailed;
    ApplyAddressLines(h, header);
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
    const std::size_t len = static_cast<std::size_t>(h->ctrl_info_len);
    std::memcpy(ctrl_buf, h->ctrl_info, std::min<std::size_t>(len, ctrl_max));
  }
  SetError(ERR_NONE);
  return n;
}

dword SdmGetTextLen(MSGH* msg) {
  SdmMsgHandle* h = Handle(msg);
  if (h->body_len < 0) {
    const std::int64_t len = sys::FileLength(h->file_handle);
    if (len < 0) {
      SetError(ERR_BAD_FILE);
      return 0;
    }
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
