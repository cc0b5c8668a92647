// The high-water mark of a *.MSG area, kept in a message 1 of its own.
#include <cstring>

#include "msgbase/handles.h"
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

}  // namespace

dword SdmGetHighWater(MSG* area) {
  if (InvalidMh(area)) return kUnread;
  if (area->high_water != kUnread) return area->high_water;
  MSGH* msg = OpenMarkMessage(area, MSGMODE_READ);
  if (!msg) return 0;  // tried again next time
  XMSG header;
  if (SdmReadMsg(msg, &header, 0, 0, nullptr, 0, nullptr) == kUnread ||
      std::strcmp(reinterpret_cast<const char*>(header.from), kMarkUser) != 0)
    area->high_water = 0;
  else
    area->high_water = header.replyto;
  SdmCloseMsg(msg);
  return area->high_water;
}

sword SdmSetHighWater(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  if (number != area->high_water) Sdm(area)->mark_changed = true;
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
  const int fd = sys::Open(SdmMessagePath(sa, 1), sys::kReadWrite | sys::kCreate);
  if (fd < 0) {
    SetError(ERR_BAD_FILE);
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
