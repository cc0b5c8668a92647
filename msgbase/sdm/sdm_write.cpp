// Writing *.MSG messages (header, zone and point lines, control
// information, text) and killing them.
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

}  // namespace

sword SdmWriteMsg(MSGH* msg, word appending, XMSG* header, byte* text_buf, dword text_len,
                  dword /*total_len*/, dword ctrl_len, byte* ctrl_buf) {
  const bool has_ctrl = ctrl_len != 0 && ctrl_buf != nullptr;
  if (InvalidMsgh(msg)) return -1;
  SdmMsgHandle* h = Handle(msg);
  const int fd = h->file_handle;
  h->first_valid = false;
  h->body_len = -1;

  if (header) {
    SDMHEADER sh;
    SdmXmsgToHeader(header, &sh);
    unsigned char image[kHeaderSize];
    EncodeHeader(sh, image);
    if (!WriteAt(fd, image, kHeaderSize, 0)) return -1;
  }

  if (appending) {
    // Control information belongs to the first write; an appending write
    // adds text only, so no stored byte is overwritten.
    if (text_buf && text_len) {
      const std::int64_t end = sys::FileLength(fd);
      if (end < 0) {
        SetError(ERR_BAD_FILE);
        return -1;
      }
      if (!WriteAt(fd, text_buf, text_len, static_cast<std::uint64_t>(end))) return -1;
      h->fresh = false;
      SdmDropControl(h);
    }
    SetError(ERR_NONE);
    return 0;
  }

  // A write that writes no body leaves the stored body alone: a header
  // rewrite is 190 bytes and nothing else.
  const bool writes_body = has_ctrl || text_buf != nullptr || (h->fresh && header);
  if (!writes_body) {
    SetError(ERR_NONE);
    return 0;
  }
  if (header && !h->zp_done) {
    g_sink = LineSink{fd, kHeaderSize, false};
    const word zp = WRITEZPINFO(header, SdmLineWriter, nullptr);
    const bool failed = g_sink.failed;
    g_sink = LineSink{};
    if (failed) {
      SetError(ERR_NO_DISK_SPACE);
      return -1;
    }
    h->zp_bytes = zp;
    h->zp_done = true;
  }
  std::uint64_t pos = kHeaderSize + h->zp_bytes;
  if (has_ctrl) {
    MemPtr<char[]> lines = ControlAsKludges(ctrl_buf, ctrl_len);
    if (!lines) {
      SetError(ERR_NO_MEMORY);
      return -1;
    }
    const std::size_t n = std::strlen(lines.get());
    if (!WriteAt(fd, lines.get(), n, pos)) return -1;
    pos += n;
  }
  if (text_buf && text_len) {
    if (!WriteAt(fd, text_buf, text_len, pos)) return -1;
    pos += text_len;
  }
  // The message now ends here: a rewritten body keeps no bytes of the old
  // one after it.  A new file ends there already.
  if ((!h->fresh || (text_buf && text_len == 0)) && sys::SetLength(fd, pos) != 0) {
    SetError(ERR_NO_DISK_SPACE);
    return -1;
  }
  h->fresh = false;
  SdmDropControl(h);
  SetError(ERR_NONE);
  return 0;
}

sword SdmKillMsg(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  SDMAREA* sa = Sdm(area);
  if (!SdmIsListed(sa, number)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  const char* path = SdmMessagePath(sa, number);
  sys::FileInfo info;
  if (!SdmIsVouched(sa, static_cast<word>(number)) && sys::Stat(path, &info) == 0 &&
      (!info.is_regular || info.size < static_cast<std::int64_t>(kHeaderSize))) {
    // Not a message (perhaps one still being written): not ours to delete.
    SdmEraseNumber(area, static_cast<word>(number));
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  if (sys::Remove(path) != 0) {
    SetError(ERR_NO_ENTRY);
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
