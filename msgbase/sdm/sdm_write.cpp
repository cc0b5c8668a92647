// Writing *.MSG messages (header, zone and point lines, control
// information, text) and killing them.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/sdm/sdm_internal.h"
#include "support/platform.h"
#include "support/strings.h"

namespace purlex::sdm {

namespace {

// Where SdmLineWriter puts the lines of the message being written.
struct LineSink {
  int fd = -1;
  std::uint64_t offset = 0;
  bool failed = false;
};
LineSink g_sink;

void SdmLineWriter(const char* line) {
  if (g_sink.failed) return;
  const std::size_t n = std::strlen(line);
  if (sys::PWrite(g_sink.fd, line, n, g_sink.offset) != static_cast<std::int64_t>(n)) {
    g_sink.failed = true;
    return;
  }
  g_sink.offset += n;
}

bool WriteAt(int fd, const void* data, std::size_t n, std::uint64_t offset) {
  if (sys::PWrite(fd, data, n, offset) == static_cast<std::int64_t>(n)) return true;
  SetError(ERR_NO_DISK_SPACE);
  return false;
}

// The caller's control information as kludge lines.  ctrl_len bounds the
// read of a buffer that lacks its NUL.
MemPtr<char[]> ControlAsKludges(const byte* ctrl, dword ctrl_len) {
  const char* c = reinterpret_cast<const char*>(ctrl);
  const std::size_t n = strnlen(c, ctrl_len);
  MemPtr<char[]> copy = MemNewZeroed<char[]>(n + 1);
  if (!copy) return nullptr;
  std::memcpy(copy.get(), c, n);
  return MemPtr<char[]>(CVTCTRLTOKLUDGE(copy.get()));
}

// A write that failed takes back a message this handle made, so no cut
// or empty file passes for a message; the error stands.
sword Fail(SdmMsgHandle* h) {
  if (h->made && !h->removed) {
    ErrorKeeper keep;
    MSG* area = h->pub.sq;
    if (sys::Remove(SdmMessagePath(Sdm(area), h->number)) == 0) {
      SdmEraseNumber(area, h->number);
      h->removed = true;
    }
  }
  return -1;
}

bool WriteHeader(SdmMsgHandle* h, const XMSG* header) {
  SDMHEADER sh;
  SdmXmsgToHeader(header, &sh);
  unsigned char image[kHeaderSize];
  EncodeHeader(sh, image);
  return WriteAt(h->file_handle, image, kHeaderSize, 0);
}

// Adds text at the end of the file.
bool AppendText(SdmMsgHandle* h, const byte* text, dword len) {
  const std::int64_t end = sys::FileLength(h->file_handle);
  if (end < 0) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  if (!WriteAt(h->file_handle, text, len, static_cast<std::uint64_t>(end))) return false;
  h->fresh = false;
  SdmDropControl(h);
  return true;
}

// The zone and point lines after the header, once per handle.  An echo
// area gets none: addresses mean nothing there, and tossers export such
// lines as junk.
bool WriteZonePointLines(SdmMsgHandle* h, const XMSG* header) {
  if (h->zp_done) return true;
  h->zp_done = true;
  if (h->pub.sq->isecho) return true;
  g_sink = LineSink{h->file_handle, kHeaderSize, false};
  const word zp = WRITEZPINFO(header, SdmLineWriter, nullptr);
  const bool failed = g_sink.failed;
  g_sink = LineSink{};
  if (failed) {
    h->zp_done = false;
    SetError(ERR_NO_DISK_SPACE);
    return false;
  }
  h->zp_bytes = zp;
  return true;
}

// The body after the zone and point lines: control information as kludge
// lines, then the text; the file ends with it.
bool WriteBody(SdmMsgHandle* h, const byte* ctrl, dword ctrl_len, const byte* text,
               dword text_len) {
  const int fd = h->file_handle;
  std::uint64_t pos = kHeaderSize + h->zp_bytes;
  if (ctrl) {
    MemPtr<char[]> lines = ControlAsKludges(ctrl, ctrl_len);
    if (!lines) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
    const std::size_t n = std::strlen(lines.get());
    if (!WriteAt(fd, lines.get(), n, pos)) return false;
    pos += n;
  }
  if (text && text_len) {
    if (!WriteAt(fd, text, text_len, pos)) return false;
    pos += text_len;
  }
  // A rewritten body keeps no bytes of the old one after it.  A new file
  // ends there already.
  if ((!h->fresh || (text && text_len == 0)) && sys::SetLength(fd, pos) != 0) {
    SetError(ERR_NO_DISK_SPACE);
    return false;
  }
  h->fresh = false;
  SdmDropControl(h);
  return true;
}

}  // namespace

sword SdmWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                  dword /*total_len*/, dword ctrl_len, byte* ctrl_buf) {
  if (InvalidMsgh(msg)) return -1;
  SdmMsgHandle* h = Handle(msg);
  if (Sdm(msg->sq)->read_only || h->mode == MSGMODE_READ) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (h->removed) {  // an earlier write failed and took the message back
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const byte* ctrl = ctrl_len != 0 && ctrl_buf != nullptr ? ctrl_buf : nullptr;
  h->first_valid = false;
  h->body_len = -1;
  if (header && !WriteHeader(h, header)) return Fail(h);
  if (appending) {
    // Control information belongs to the first write; an appending write
    // adds text only, so no stored byte is overwritten.
    if (text_buf && text_len && !AppendText(h, text_buf, text_len)) return Fail(h);
    SetError(ERR_NONE);
    return 0;
  }
  // A write that writes no body leaves the stored body alone: a header
  // rewrite is 190 bytes and nothing else.
  const bool writes_body = ctrl || text_buf != nullptr || (h->fresh && header);
  if (writes_body) {
    if (header && !WriteZonePointLines(h, header)) return Fail(h);
    if (!WriteBody(h, ctrl, ctrl_len, text_buf, text_len)) return Fail(h);
  }
  SetError(ERR_NONE);
  return 0;
}

int SdmMayKill(MSG* area, dword number) {
  SDMAREA* sa = Sdm(area);
  if (!SdmIsListed(sa, number)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  sys::FileInfo info;
  if (SdmIsVouched(sa, static_cast<word>(number)) ||
      sys::StatNoFollow(SdmMessagePath(sa, number), &info) != 0)
    return 0;
  // A link or special file is no message and not ours to delete.
  if (!info.is_regular) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  // Too short for a header: perhaps one still being written.
  if (info.size < static_cast<std::int64_t>(kHeaderSize)) {
    SdmEraseNumber(area, static_cast<word>(number));
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  return 0;
}

sword SdmKillMsg(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  if (Sdm(area)->read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (SdmMayKill(area, number) != 0) return -1;
  if (sys::Remove(SdmMessagePath(Sdm(area), number)) != 0) {
    SetError(ErrorOfErrno(errno));
    return -1;
  }
  SdmEraseNumber(area, static_cast<word>(number));
  SdmLowerMark(area, number);
  SetError(ERR_NONE);
  return 0;
}

}  // namespace purlex::sdm

word WRITEZPINFO(const XMSG* msg, void (*write_line)(const char* line),
                 const char* existing_kludges) {
  if (!msg) return 0;
  const char* existing = existing_kludges ? existing_kludges : "";
  char line[64];
  word total = 0;
  auto emit = [&](int len) {
    if (len <= 0) return;
    if (write_line) write_line(line);
    total = static_cast<word>(total + len);
  };
  if ((msg->dest.zone != _mi.def_zone || msg->orig.zone != _mi.def_zone) &&
      !STRISTR(existing, "\x01INTL"))
    emit(std::snprintf(line, sizeof line, "\x01INTL %u:%u/%u %u:%u/%u\r", msg->dest.zone,
                       msg->dest.net, msg->dest.node, msg->orig.zone, msg->orig.net,
                       msg->orig.node));
  if (msg->orig.point != 0 && !std::strstr(existing,
                                           "\x01"
                                           "FMPT"))
    emit(std::snprintf(line, sizeof line,
                       "\x01"
                       "FMPT %u\r",
                       msg->orig.point));
  if (msg->dest.point != 0 && !std::strstr(existing, "\x01TOPT"))
    emit(std::snprintf(line, sizeof line, "\x01TOPT %u\r", msg->dest.point));
  return total;
}
