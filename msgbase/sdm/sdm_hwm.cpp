// The high-water mark of a *.MSG area, kept in a message 1 of its own.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/sdm/sdm.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/dates.h"
#include "support/platform.h"

namespace purlex::sdm {

namespace {

constexpr dword kUnread = 0xFFFFFFFFUL;
constexpr char kMarkUser[] =
    "-=|\xff"
    "ZavaruDuvo\xff|=-";
constexpr char kMarkSubject[] = "High wadda' mark";
// Other tossers' mark messages carry this subject and no text.
constexpr char kForeignMarkSubject[] = "HighWater mark";
// A text longer than this is mail, whatever its bytes.
constexpr dword kEmptyTextMax = 64;
constexpr char kMarkText[] =
    "NOECHO\r\rPlease ignore.  This message is only used by the ZavaruDuvo "
    "system to store\rthe high water mark for each conference area.\r"
    "\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r"
    "(Quimb was here!)\r\r\r";
static_assert(sizeof kMarkUser == 19 && sizeof kMarkText == 177);

// Message 1 is opened for the mark's own use: the caller's current message
// stays where it was.
MSGH* OpenMarkMessage(MSG* area, word mode) {
  const dword current = area->cur_msg;
  MSGH* msg = SdmOpenMsg(area, mode, 1);
  area->cur_msg = current;
  return msg;
}

// Whether the text of a message holds nothing: at most a few NULs and
// line ends.
bool TextIsEmpty(MSGH* msg) {
  const dword len = SdmGetTextLen(msg);
  if (len > kEmptyTextMax) return false;
  char text[kEmptyTextMax];
  const dword got = SdmReadMsg(msg, nullptr, 0, len, reinterpret_cast<byte*>(text), 0, nullptr);
  return got != kUnread && SdmTextIsEmpty(text, got);
}

enum class Look { kNoMessage, kOrdinary, kMark, kUnreadable };

// What message 1 is; for the mark, *mark gets the number it carries.
// The error is set for kUnreadable.
Look LookAtMessageOne(MSG* area, dword* mark) {
  if (!SdmIsListed(Sdm(area), 1)) return Look::kNoMessage;
  MSGH* msg = OpenMarkMessage(area, MSGMODE_READ);
  if (!msg) return msgbaseerr == ERR_NO_ENTRY ? Look::kNoMessage : Look::kUnreadable;
  XMSG header;
  Look look = Look::kUnreadable;
  if (SdmReadMsg(msg, &header, 0, 0, nullptr, 0, nullptr) != kUnread) {
    const char* from = reinterpret_cast<const char*>(header.from);
    const char* subject = reinterpret_cast<const char*>(header.subj);
    // The text is looked at only when the subject asks for it.
    const bool empty = strcasecmp(subject, kForeignMarkSubject) == 0 && TextIsEmpty(msg);
    look =
        SdmIsMarkMessage(area->isecho != 0, from, subject, empty) ? Look::kMark : Look::kOrdinary;
    *mark = header.replyto;
  }
  ErrorKeeper keep;
  SdmCloseMsg(msg);
  return look;
}

}  // namespace

bool SdmTextIsEmpty(const char* text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (text[i] != '\0' && text[i] != '\r' && text[i] != '\n' &&
        static_cast<unsigned char>(text[i]) != 0x8D)
      return false;
  return true;
}

bool SdmIsMarkMessage(bool echo, const char* from, const char* subject, bool empty_text) {
  if (echo) return true;  // number 1 is kept free for the mark
  if (std::strcmp(from, kMarkUser) == 0) return true;
  return empty_text && strcasecmp(subject, kForeignMarkSubject) == 0;
}

dword SdmGetHighWater(MSG* area) {
  if (InvalidMh(area)) return kUnread;
  if (area->high_water != kUnread) return area->high_water;
  dword mark = 0;
  switch (LookAtMessageOne(area, &mark)) {
    case Look::kNoMessage:
    case Look::kUnreadable:
      return 0;  // tried again next time
    case Look::kOrdinary:
      area->high_water = 0;
      break;
    case Look::kMark:
      area->high_water = mark;
      break;
  }
  return area->high_water;
}

sword SdmSetHighWater(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  SDMAREA* sa = Sdm(area);
  if (sa->read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (number == area->high_water) return 0;
  // The mark is written as message 1: never over mail.  A mark already
  // read from message 1, or set, has been through this.
  const bool known = sa->mark_changed || (area->high_water != kUnread && area->high_water != 0);
  if (!known && !area->isecho) {
    const word error = msgbaseerr;
    dword old = 0;
    if (LookAtMessageOne(area, &old) == Look::kOrdinary) {
      SetError(ERR_ACCESS);
      return -1;
    }
    SetError(error);
  }
  sa->mark_changed = true;
  area->high_water = number;
  return 0;
}

bool SdmWriteMarkMessage(MSG* area) {
  SDMAREA* sa = Sdm(area);
  if (!sa->mark_changed) return true;
  if (!SdmReserveOne(sa)) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  XMSG x;
  std::memset(&x, 0, sizeof x);
  std::memcpy(x.from, kMarkUser, sizeof kMarkUser);
  std::memcpy(x.to, kMarkUser, sizeof kMarkUser);
  std::memcpy(x.subj, kMarkSubject, sizeof kMarkSubject);
  GET_DOS_DATE(&x.date_written);
  x.date_arrived = x.date_written;
  x.orig.zone = _mi.def_zone;
  x.dest.zone = _mi.def_zone;
  x.replyto = area->high_water & 0xFFFF;
  x.attr = ATTR_PRIVATE | ATTR_RECEIVED | ATTR_SENT | ATTR_LOCAL;
  // Zones of the default zone and no points: no zone or point line goes
  // between header and text.
  SDMHEADER sh;
  SdmXmsgToHeader(&x, &sh);
  unsigned char image[kHeaderSize + sizeof kMarkText];
  EncodeHeader(sh, image);
  std::memcpy(image + kHeaderSize, kMarkText, sizeof kMarkText);

  // Written over the old mark in one go, never cut first: a write that
  // fails leaves the old mark, one that stops short the start of the new
  // one over it (sender, addressee and subject the same).
  const int fd = sys::Open(SdmMessagePath(sa, 1), sys::kReadWrite | sys::kCreate | kMessageFile);
  if (fd < 0) {
    SetError(ErrorOfErrno(errno) == ERR_ACCESS ? ERR_ACCESS : ERR_BAD_FILE);
    return false;
  }
  const bool written =
      sys::PWrite(fd, image, sizeof image, 0) == static_cast<std::int64_t>(sizeof image) &&
      sys::SetLength(fd, sizeof image) == 0;
  sys::Close(fd);
  if (!written) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  SdmInsertNumber(area, 1);
  SdmVouch(sa, 1);
  return true;
}

void SdmLowerMark(MSG* area, dword killed) {
  const dword mark = SdmGetHighWater(area);
  if (mark != kUnread && mark != 0 && mark >= killed) SdmSetHighWater(area, killed - 1);
}

}  // namespace purlex::sdm

dword SdmMarkNumber(MSG* area) {
  using namespace purlex::sdm;
  if (InvalidMh(area)) return 0;
  dword mark = 0;
  // In an echo area message 1 is the mark whatever it holds: no read.
  const Look look = area->isecho ? (SdmIsListed(Sdm(area), 1) ? Look::kMark : Look::kNoMessage)
                                 : LookAtMessageOne(area, &mark);
  if (look == Look::kUnreadable) return 0;
  purlex::SetError(ERR_NONE);
  return look == Look::kMark ? 1 : 0;
}
