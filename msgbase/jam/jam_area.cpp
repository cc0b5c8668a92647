// A JAM area's life: the four files, the base header, the byte lock on
// byte 0 of the .jhr that every write happens under, and closing.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/jam/jam.h"
#include "msgbase/jam/jam_internal.h"
#include "support/files.h"
#include "support/platform.h"

namespace purlex::jam {
namespace {

const struct _apifuncs kJamApi = {
    JamCloseArea,    JamOpenMsg,      JamCloseMsg,   JamReadMsg,    JamWriteMsg,  JamKillMsg,
    JamLock,         JamUnlock,       JamSetCurPos,  JamGetCurPos,  JamMsgnToUid, JamUidToMsgn,
    JamGetHighWater, JamSetHighWater, JamGetTextLen, JamGetCtrlLen,
};

constexpr const char* kExt[kFileKinds] = {".jhr", ".jdt", ".jdx", ".jlr"};

bool AccessRefused(int error) { return error == EACCES || error == EPERM || error == EROFS; }

void CloseFiles(JamAreaState& st) {
  for (int& fd : st.fd) {
    if (fd >= 0) sys::Close(fd);
    fd = -1;
  }
}

void DestroyArea(MSG* area) {
  if (!area) return;
  if (area->apidata) {
    auto* st = static_cast<JamAreaState*>(area->apidata);
    CloseFiles(*st);
    ObjDeleter<JamMsgHandle>()(std::exchange(st->spare, nullptr));
    ObjDeleter<JamAreaState>()(st);
    area->apidata = nullptr;
  }
  FreeAreaHandle(area);
}

std::uint32_t Now() { return static_cast<std::uint32_t>(sys::Now()); }

// Opens file f; a missing one is created when `create` (new files get the
// lower-case extension).  -1 with msgbaseerr set.
int OpenOne(const char* path, FileKind f, unsigned flags, word missing_error) {
  MemPtr<char> name = AreaFileName(path, kExt[f]);
  if (!name) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const int fd = sys::Open(name.get(), flags);
  if (fd < 0) SetError(AccessRefused(errno) ? ERR_ACCESS : missing_error);
  return fd;
}

// A fresh base: the four files emptied and the base header written.
int CreateBase(MSG* area) {
  JamAreaState& st = St(area);
  unsigned char image[kBaseHeaderSize] = {};
  st.base = NewBaseHeader(Now());
  EncodeBaseHeader(st.base, image);
  for (int f = kJdt; f < kFileKinds; ++f) st.length[f] = 0;
  if (WriteAt(st, kJhr, image, sizeof image, 0) != 0) return -1;
  st.length[kJhr] = kBaseHeaderSize;
  st.index_records = 0;
  return 0;
}

// The files of an existing base.  A .jhr that holds messages must find its
// .jdt and .jdx (never make messages unreachable); .jlr is made when
// missing.  A read-only open creates nothing.
int OpenExisting(MSG* area, const char* path) {
  JamAreaState& st = St(area);
  const unsigned rw = st.read_only ? sys::kRead : sys::kReadWrite;
  st.fd[kJhr] = OpenOne(path, kJhr, rw, ERR_NO_ENTRY);
  if (st.fd[kJhr] < 0) return -1;
  const std::int64_t jhr_len = LengthNow(st, kJhr);
  if (jhr_len < 0) return -1;
  if (jhr_len < static_cast<std::int64_t>(kBaseHeaderSize)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const bool holds_messages = jhr_len > static_cast<std::int64_t>(kBaseHeaderSize);
  for (int f = kJdt; f < kFileKinds; ++f) {
    const bool may_create = !st.read_only && (f == kJlr || !holds_messages);
    st.fd[f] = OpenOne(path, static_cast<FileKind>(f), rw | (may_create ? sys::kCreate : 0u),
                       ERR_BAD_FILE);
    if (st.fd[f] >= 0) continue;
    // A read-only look does without the files that hold nothing.
    if (st.read_only && msgbaseerr != ERR_ACCESS && (f == kJlr || !holds_messages)) continue;
    return -1;
  }
  return RefreshBase(area);
}

int OpenCreating(MSG* area, const char* path, word mode) {
  JamAreaState& st = St(area);
  if (mode == AREAMODE_CREATE_IF_MISSING) {
    const word saved = msgbaseerr;
    st.fd[kJhr] = OpenOne(path, kJhr, sys::kReadWrite, ERR_NO_ENTRY);
    if (st.fd[kJhr] < 0 && msgbaseerr == ERR_ACCESS) return -1;
    const bool found = st.fd[kJhr] >= 0;
    const std::int64_t jhr_len = found ? LengthNow(st, kJhr) : -1;
    if (found) {
      sys::Close(st.fd[kJhr]);
      st.fd[kJhr] = -1;
      if (jhr_len < 0) return -1;
    }
    // What a creation that could not write its header leaves is made the
    // new base it was meant to be; a base with headers is opened.
    if (jhr_len >= static_cast<std::int64_t>(kBaseHeaderSize)) return OpenExisting(area, path);
    msgbaseerr = saved;
    // No headers, but texts or an index: what is left of a base that a
    // repair may still want; a fresh base would wipe it.
    for (int f = kJdt; f <= kJdx; ++f) {
      MemPtr<char> name = AreaFileName(path, kExt[f]);
      if (!name) {
        SetError(ERR_NO_MEMORY);
        return -1;
      }
      if (FSIZE(name.get()) > 0) {
        SetError(ERR_BAD_FILE);
        return -1;
      }
    }
  }
  const unsigned flags = sys::kReadWrite | sys::kCreate | sys::kTruncate;
  for (int f = 0; f < kFileKinds; ++f) {
    st.fd[f] = OpenOne(path, static_cast<FileKind>(f), flags, ERR_BAD_FILE);
    if (st.fd[f] < 0) return -1;
  }
  return CreateBase(area);
}

std::uint32_t MarkCrc() { return Crc(kMarkUserName); }

// Finds the library's own last-read record: its position, or -1 when there
// is none (-2 with ERR_BAD_FILE when the file cannot be read).
std::int64_t FindMark(JamAreaState& st, LastRead* out) {
  if (st.fd[kJlr] < 0) return -1;
  const std::int64_t len = LengthNow(st, kJlr);
  if (len < 0) return -2;
  const std::uint32_t crc = MarkCrc();
  unsigned char block[kLastReadSize * 256];
  for (std::int64_t at = 0; at + kLastReadSize <= len;) {
    const std::int64_t want = len - at < static_cast<std::int64_t>(sizeof block)
                                  ? (len - at) / kLastReadSize * kLastReadSize
                                  : static_cast<std::int64_t>(sizeof block);
    const std::int64_t got = sys::PRead(st.fd[kJlr], block, static_cast<std::size_t>(want),
                                        static_cast<std::uint64_t>(at));
    if (got < static_cast<std::int64_t>(kLastReadSize)) {
      if (got < 0) SetError(ERR_BAD_FILE);
      return got < 0 ? -2 : -1;
    }
    for (std::int64_t i = 0; i + kLastReadSize <= got; i += kLastReadSize) {
      const LastRead r = DecodeLastRead(block + i);
      if (r.user_crc == crc && r.user_id == crc) {
        *out = r;
        return at + i;
      }
    }
    at += got / kLastReadSize * kLastReadSize;
  }
  return -1;
}

int WriteMark(MSG* area) {
  JamAreaState& st = St(area);
  if (BeginWrite(area) != 0) return -1;
  LastRead r{};
  std::int64_t at = FindMark(st, &r);
  int result = -1;
  if (at != -2) {
    if (at < 0) {
      const std::int64_t len = LengthNow(st, kJlr);
      at = len < 0 ? -1 : len / kLastReadSize * kLastReadSize;
    }
    r.user_crc = r.user_id = MarkCrc();
    r.last_read_msg = r.high_read_msg = area->high_water;
    unsigned char image[kLastReadSize];
    EncodeLastRead(r, image);
    if (at >= 0 && WriteAt(st, kJlr, image, sizeof image, static_cast<std::uint64_t>(at)) == 0 &&
        WriteBase(area) == 0) {
      st.mark_dirty = false;
      result = 0;
    }
  }
  EndWrite(area);
  return result;
}

void CommitWritten(JamAreaState& st) {
  for (int f = 0; f < kFileKinds; ++f) {
    if (!st.written[f]) continue;
    FLUSH_HANDLE2(st.fd[f]);
    st.written[f] = false;
  }
}

void ReleaseLock(JamAreaState& st) {
  if (st.byte_locked) (void)sys::UnlockRange(st.fd[kJhr], 0, 1);
  st.byte_locked = false;
  st.lock_depth = 0;
}

}  // namespace

int WriteAt(JamAreaState& st, FileKind f, const void* buf, std::size_t n, std::uint64_t off) {
  if (n == 0) return 0;
  st.written[f] = true;
  const std::int64_t r = sys::PWrite(st.fd[f], buf, n, off);
  if (f == kJhr && st.hdr_valid) {
    // The header block shows what the file holds now.
    const std::uint64_t first = st.hdr_first, end = first + st.hdr_len;
    const std::uint64_t from = off > first ? off : first, to = off + n < end ? off + n : end;
    if (r != static_cast<std::int64_t>(n))
      st.hdr_valid = false;
    else if (from < to)
      std::memcpy(st.hdr_block.data() + (from - first),
                  static_cast<const unsigned char*>(buf) + (from - off), to - from);
    if (off + n > end) st.hdr_eof = false;
  }
  if (r == static_cast<std::int64_t>(n)) {
    if (off + n > st.length[f]) st.length[f] = off + n;
    return 0;
  }
  const bool full = r >= 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
  SetError(full ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  return -1;
}

int ReadAt(JamAreaState& st, FileKind f, void* buf, std::size_t n, std::uint64_t off) {
  if (n == 0) return 0;
  if (st.fd[f] >= 0 && sys::PRead(st.fd[f], buf, n, off) == static_cast<std::int64_t>(n)) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

std::int64_t LengthNow(JamAreaState& st, FileKind f) {
  if (st.fd[f] < 0) {
    st.length[f] = 0;
    return 0;
  }
  const std::int64_t len = sys::FileLength(st.fd[f]);
  if (len < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  st.length[f] = static_cast<std::uint64_t>(len);
  return len;
}

void SetCounts(MSG* area) {
  JamAreaState& st = St(area);
  area->num_msg = st.base.active_msgs;
  const std::uint64_t high = std::uint64_t{st.base.base_msg_num} + st.index_records;
  area->high_msg =
      st.index_records == 0 || high - 1 > 0xFFFFFF00u ? 0 : static_cast<dword>(high - 1);
}

int RefreshBase(MSG* area) {
  JamAreaState& st = St(area);
  unsigned char image[24];
  BaseHeader h;
  if (ReadAt(st, kJhr, image, sizeof image, 0) != 0) return -1;
  if (!DecodeBaseHeader(image, &h)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (h.mod_counter != st.base.mod_counter || !st.index_valid) {
    st.index_valid = false;
    st.last.valid = false;
    st.hdr_valid = false;
  }
  st.base = h;
  const std::int64_t jdx_len = LengthNow(st, kJdx);
  if (jdx_len < 0) return -1;
  const std::uint64_t records = static_cast<std::uint64_t>(jdx_len) / kIndexRecordSize;
  st.index_records = records > 0xFFFFFF00u ? 0xFFFFFF00u : static_cast<std::uint32_t>(records);
  if (st.index_valid && st.index_first + st.index_count > st.index_records) st.index_valid = false;
  SetCounts(area);
  return 0;
}

int WriteBase(MSG* area) {
  JamAreaState& st = St(area);
  ++st.base.mod_counter;
  unsigned char image[24];
  EncodeBaseHeader(st.base, image);
  // Only the two words that change: the rest is as its writer left it.
  if (WriteAt(st, kJhr, image + 8, 8, 8) != 0) return -1;
  // Our own change: what we hold is still what the files say.
  st.index_counter = st.base.mod_counter;
  st.last.counter = st.base.mod_counter;
  st.hdr_counter = st.base.mod_counter;
  SetCounts(area);
  return 0;
}

int BeginWrite(MSG* area) {
  JamAreaState& st = St(area);
  if (st.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (st.lock_depth > 0) {
    ++st.lock_depth;
    return 0;
  }
  const std::uint64_t deadline = sys::MonotonicMs() + kLockWaitMs;
  while (sys::LockRange(st.fd[kJhr], 0, 1) != 0) {
    if (errno != EAGAIN && errno != EACCES) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
    if (sys::MonotonicMs() >= deadline) {
      SetError(ERR_LOCKED);
      return -1;
    }
    sys::SleepMs(kLockPauseMs);
  }
  st.byte_locked = true;
  st.lock_depth = 1;
  // What was read before the lock is used only while mod_counter stands;
  // a pack or repair that died part-way is finished first.
  if (maint::FinishAreaJournal(st.path.get(), ".jhr") != 0 || RefreshBase(area) != 0) {
    EndWrite(area);
    return -1;
  }
  return 0;
}

// A write of its own is not committed: the page cache outlives the
// process, and a kill stays within a few calls.  Unlock and close commit.
void EndWrite(MSG* area) {
  JamAreaState& st = St(area);
  if (st.lock_depth == 0 || --st.lock_depth > 0) return;
  ReleaseLock(st);
}

sword JamLock(MSG* area) {
  if (InvalidMh(area)) return -1;
  if (area->locked) return 0;
  JamAreaState& st = St(area);
  if (st.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (sys::LockRange(st.fd[kJhr], 0, 1) != 0) {
    // Held elsewhere: the caller may try again.
    if (errno != EAGAIN && errno != EACCES) SetError(ERR_BAD_FILE);
    return -1;
  }
  st.byte_locked = true;
  st.lock_depth = 1;
  if (maint::FinishAreaJournal(st.path.get(), ".jhr") != 0 || RefreshBase(area) != 0) {
    ReleaseLock(st);
    return -1;
  }
  area->locked = 1;
  return 0;
}

sword JamUnlock(MSG* area) {
  if (InvalidMh(area)) return -1;
  if (!area->locked) return -1;
  area->locked = 0;
  CommitWritten(St(area));
  EndWrite(area);
  return 0;
}

dword JamGetHighWater(MSG* area) {
  if (InvalidMh(area)) return 0;
  JamAreaState& st = St(area);
  if (!st.mark_loaded) {
    LastRead r{};
    const std::int64_t at = FindMark(st, &r);
    if (at == -2) return 0;
    area->high_water = at >= 0 ? r.last_read_msg : 0;
    st.mark_loaded = true;
  }
  return area->high_water;
}

sword JamSetHighWater(MSG* area, dword number) {
  if (InvalidMh(area)) return -1;
  JamAreaState& st = St(area);
  if (st.read_only) {
    SetError(ERR_ACCESS);
    return -1;
  }
  if (!st.mark_loaded || area->high_water != number) st.mark_dirty = true;
  st.mark_loaded = true;
  area->high_water = number;
  return 0;
}

sword JamCloseArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  JamAreaState& st = St(area);
  // A mark that cannot be written fails the close and keeps the area open.
  if (st.mark_dirty && WriteMark(area) != 0) return -1;
  if (st.open_msg_count != 0) {
    SetError(ERR_STILL_OPEN);
    return -1;
  }
  if (area->locked) JamUnlock(area);
  CommitWritten(st);
  ReleaseLock(st);
  DestroyArea(area);
  return 0;
}

}  // namespace purlex::jam

using namespace purlex;
using namespace purlex::jam;

MSG* JamOpenArea(const char* path, word mode, word type) {
  if (!path) {
    SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  MSG* area = NewAreaHandle(type, kJamApi);
  if (!area) return nullptr;
  ObjPtr<JamAreaState> state = MakeObj<JamAreaState>();
  const std::size_t path_len = std::strlen(path);
  if (state) state->path.reset(static_cast<char*>(MemAlloc(path_len + 1)));
  if (!state || !state->path || !state->index_block.Reserve(kIndexBlock * kIndexRecordSize) ||
      !state->hdr_block.Resize(kHeaderBlock)) {
    FreeAreaHandle(area);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  std::memcpy(state->path.get(), path, path_len + 1);
  state->read_only = mode == AREAMODE_READONLY;
  area->apidata = state.release();
  const int opened = maint::FinishAreaJournalAtOpen(path, ".jhr") != 0 ? -1
                     : (mode == AREAMODE_CREATE || mode == AREAMODE_CREATE_IF_MISSING)
                         ? OpenCreating(area, path, mode)
                         : OpenExisting(area, path);
  if (opened != 0) {
    ErrorKeeper keep;
    DestroyArea(area);
    return nullptr;
  }
  area->type = AREA_JAM;
  area->locked = 0;
  return area;
}

word JamValidate(const char* path) {
  if (!path) return 0;
  MemPtr<char> jhr = AreaFileName(path, ".jhr");
  return jhr && FEXIST(jhr.get()) ? 1 : 0;
}

sword JamDiscardArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  JamAreaState& st = St(area);
  if (st.open_msg_count != 0) {
    SetError(ERR_STILL_OPEN);
    return -1;
  }
  area->locked = 0;
  ReleaseLock(st);
  DestroyArea(area);
  return 0;
}
