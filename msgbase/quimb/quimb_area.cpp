// A Quimb area's life: open, close, the byte lock, and the base header
// with the merge that keeps what other processes wrote meanwhile.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>

#include "msgbase/handles.h"
#include "msgbase/maint/journal.h"
#include "msgbase/quimb/quimb.h"
#include "msgbase/quimb/quimb_internal.h"
#include "support/files.h"
#include "support/memory.h"
#include "support/platform.h"

namespace purlex::quimb {
namespace {

const struct _apifuncs kQuimbApi = {
    QuimbCloseArea,    QuimbOpenMsg,      QuimbCloseMsg,   QuimbReadMsg,
    QuimbWriteMsg,     QuimbKillMsg,      QuimbLock,       QuimbUnlock,
    QuimbSetCurPos,    QuimbGetCurPos,    QuimbMsgnToUid,  QuimbUidToMsgn,
    QuimbGetHighWater, QuimbSetHighWater, QuimbGetTextLen, QuimbGetCtrlLen,
};

void CopyBasePath(char (&dst)[kBasePathSize], const char* src) {
  std::memset(dst, 0, kBasePathSize);
  std::memcpy(dst, src, strnlen(src, kBasePathSize - 1));
}

void CloseFd(int* fd) {
  if (*fd >= 0) sys::Close(*fd);
  *fd = -1;
}

// A new file never comes into being, and an old one is never cut, through
// a symbolic link; an existing base file may be a link a sysop made (a base
// moved to another disk), which is followed only to open it.
constexpr unsigned kCreateNew = sys::kReadWrite | sys::kCreate | sys::kTruncate | sys::kNoFollow;
constexpr unsigned kCreateExclusive = kCreateNew | sys::kExclusive;

// Why a base file could not be had, as the caller can act on it.
word OpenFailure(int err) {
  if (err == EACCES || err == EPERM || err == EROFS) return ERR_ACCESS;
  if (err == ELOOP || err == EEXIST) return ERR_BAD_FILE;  // a link where one is made
  return ERR_NO_ENTRY;
}

// A read-only open changes nothing of the files, their access times
// included.
int OpenExistingFile(const char* name, bool read_only, bool* via_link) {
  const unsigned flags = read_only ? sys::kRead | sys::kKeepAccessTime : sys::kReadWrite;
  *via_link = false;
  const int fd = sys::Open(name, flags | sys::kNoFollow);
  if (fd >= 0 || errno != ELOOP) return fd;
  *via_link = true;
  return sys::Open(name, flags);
}

struct BaseFiles {
  int sqd = -1;
  int sqi = -1;
  bool sqd_via_link = false;
  bool sqi_via_link = false;
};

// The data file, created when the mode asks; *mode may turn from
// CREATE_IF_MISSING into CREATE.  False with msgbaseerr set.
bool OpenDataFile(const char* name, word* mode, BaseFiles* files) {
  if (*mode == AREAMODE_CREATE) {
    files->sqd = sys::Open(name, kCreateNew);
  } else {
    files->sqd = OpenExistingFile(name, *mode == AREAMODE_READONLY, &files->sqd_via_link);
    if (files->sqd < 0 && errno == ENOENT && *mode == AREAMODE_CREATE_IF_MISSING) {
      *mode = AREAMODE_CREATE;
      files->sqd = sys::Open(name, kCreateExclusive);
    }
  }
  if (files->sqd >= 0) return true;
  SetError(OpenFailure(errno));
  return false;
}

// The index, with the mode as the data file left it.
bool OpenIndexFile(const char* name, word* mode, BaseFiles* files) {
  if (*mode == AREAMODE_CREATE) {
    files->sqi = sys::Open(name, kCreateNew);
  } else {
    files->sqi = OpenExistingFile(name, *mode == AREAMODE_READONLY, &files->sqi_via_link);
    if (files->sqi < 0 && errno == ENOENT && *mode == AREAMODE_CREATE_IF_MISSING) {
      // Messages without their index would be made unreachable by a fresh
      // header: only a data file that holds no more than a header (and is
      // no link to some other file) may get a new index.
      const std::int64_t len = sys::FileLength(files->sqd);
      if (len < 0 || len > static_cast<std::int64_t>(SQ_BASE_HEADER_SIZE) || files->sqd_via_link) {
        SetError(ERR_BAD_FILE);
        return false;
      }
      *mode = AREAMODE_CREATE;
      files->sqi = sys::Open(name, kCreateExclusive);
    }
  }
  if (files->sqi >= 0) return true;
  SetError(OpenFailure(errno));
  return false;
}

// Opens the pair; *mode may turn from CREATE_IF_MISSING into CREATE.
// False with msgbaseerr set.
bool OpenFiles(const char* path, word* mode, int* sqd_out, int* sqi_out) {
  MemPtr<char> sqd_name = FileName(path, ".sqd");
  MemPtr<char> sqi_name = FileName(path, ".sqi");
  if (!sqd_name || !sqi_name) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  if (*mode != AREAMODE_CREATE && *mode != AREAMODE_CREATE_IF_MISSING && *mode != AREAMODE_READONLY)
    *mode = AREAMODE_EXISTING;

  BaseFiles files;
  if (!OpenDataFile(sqd_name.get(), mode, &files)) return false;
  if (!OpenIndexFile(sqi_name.get(), mode, &files)) {
    sys::Close(files.sqd);
    return false;
  }
  const bool linked = files.sqd_via_link || files.sqi_via_link;
  const std::int64_t sqd_len =
      *mode == AREAMODE_CREATE_IF_MISSING && !linked ? sys::FileLength(files.sqd) : -1;
  if (sqd_len >= 0 && sqd_len < static_cast<std::int64_t>(SQ_BASE_HEADER_SIZE) &&
      sys::FileLength(files.sqi) == 0) {
    // What a creation that could not write its header leaves: nothing to
    // lose, so it is set up as the new base it was meant to be.
    *mode = AREAMODE_CREATE;
  }
  *sqd_out = files.sqd;
  *sqi_out = files.sqi;
  return true;
}

void DestroyArea(MSG* area) {
  if (!area) return;
  if (area->apidata) {
    auto* st = static_cast<QuimbAreaState*>(area->apidata);
    CloseFd(&st->files.sqd);
    CloseFd(&st->files.sqi);
    ObjDeleter<QuimbAreaState>()(st);
    area->apidata = nullptr;
  }
  FreeAreaHandle(area);
}

// The position right after the working copies changed under it.
void KeepPositionValid(MSG* area) {
  if (area->cur_msg == 0) QuimbRewind(area);
}

QuimbBaseHeader Merge(const QuimbBaseHeader& disk, const QuimbBaseHeader& cur,
                      const QuimbBaseHeader& snap) {
  QuimbBaseHeader merged = disk;
  // Counts accumulate every process's deltas.
  if (cur.msg_count != snap.msg_count)
    merged.msg_count = disk.msg_count + (cur.msg_count - snap.msg_count);
  if (cur.top_msgn != snap.top_msgn)
    merged.top_msgn = disk.top_msgn + (cur.top_msgn - snap.top_msgn);
  if (strcasecmp(cur.base_path, snap.base_path) != 0) CopyBasePath(merged.base_path, cur.base_path);
    // Everything else: ours only where we changed it.
#define PURLEX_TAKE_CHANGED(f) \
  if (cur.f != snap.f) merged.f = cur.f
  PURLEX_TAKE_CHANGED(msg_limit);
  PURLEX_TAKE_CHANGED(retention_value);
  PURLEX_TAKE_CHANGED(protect_count);
  PURLEX_TAKE_CHANGED(hwm_uid);
  PURLEX_TAKE_CHANGED(next_uid);
  PURLEX_TAKE_CHANGED(msg_head);
  PURLEX_TAKE_CHANGED(msg_tail);
  PURLEX_TAKE_CHANGED(free_head);
  PURLEX_TAKE_CHANGED(free_tail);
  PURLEX_TAKE_CHANGED(file_end);
#undef PURLEX_TAKE_CHANGED
  return merged;
}

// Whether this process changed the header since it last read or wrote it.
bool HeaderChanged(MSG* area) {
  QuimbBaseHeader cur;
  QuimbHeaderFromState(area, &cur);
  unsigned char now[SQ_BASE_HEADER_SIZE], then[SQ_BASE_HEADER_SIZE];
  EncodeBaseHeader(cur, now);
  EncodeBaseHeader(QuimbState(area).header.snapshot, then);
  return std::memcmp(now, then, sizeof now) != 0;
}

// The most messages the files can hold: one index entry and one frame of
// at least a frame header and an XMSG each.  0xFFFFFFFF when it cannot be
// told.
std::uint32_t CountBound(const QuimbAreaState& st) {
  const std::int64_t index_extent = sys::DataExtent(st.files.sqi);
  const std::int64_t sqd_len = sys::FileLength(st.files.sqd);
  if (index_extent < 0 || sqd_len < 0) return 0xFFFFFFFFu;
  const std::uint64_t smallest_frame = std::uint64_t{st.header.frame_header_size} + XMSG_SIZE;
  const auto frames_room = static_cast<std::uint64_t>(sqd_len) > SQ_BASE_HEADER_SIZE
                               ? static_cast<std::uint64_t>(sqd_len) - SQ_BASE_HEADER_SIZE
                               : 0;
  const std::uint64_t by_frames = (frames_room + smallest_frame - 1) / smallest_frame;
  const std::uint64_t by_index = static_cast<std::uint64_t>(index_extent) / SQ_INDEX_ENTRY_SIZE;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({by_frames, by_index, 0xFFFFFFFFu}));
}

}  // namespace

void QuimbBoundCounts(MSG* area, bool mend) {
  QuimbAreaState& st = QuimbState(area);
  const std::uint32_t bound = CountBound(st);
  if (area->num_msg <= bound && area->high_msg <= bound) return;
  if (area->num_msg > bound) area->num_msg = bound;
  if (area->high_msg > bound) area->high_msg = bound;
  if (mend) return;
  // Taken as what the header says, so that a reader writes nothing back.
  st.header.snapshot.msg_count = area->num_msg;
  st.header.snapshot.top_msgn = area->high_msg;
}

std::int64_t QuimbPWrite(QuimbAreaState& st, int fd, const void* buf, std::size_t n,
                         std::uint64_t off) {
  (fd == st.files.sqd ? st.files.sqd_written : st.files.sqi_written) = true;
  if (fd == st.files.sqd)
    st.block.Drop();
  else
    st.window.held = 0;
  return sys::PWrite(fd, buf, n, off);
}

namespace {

// Room for the next block: twice as much as the last when the walk goes
// on forward.  The room for the largest is taken at once, so that the
// block's pages are faulted in once, not again for every larger block
// (its pages are touched only as the reads grow).  False when the heap
// refuses even the first.
bool SizeBlockFor(QuimbReadBlock& block, std::uint64_t off) {
  const bool walking_on = block.held != 0 && off >= block.start;
  if (walking_on && block.read_size < QuimbReadBlock::kMaxSize) block.read_size *= 2;
  if (block.capacity >= block.read_size) return true;
  for (std::size_t size : {QuimbReadBlock::kMaxSize, block.read_size}) {
    if (void* room = MemAlloc(size)) {
      block.bytes.reset(static_cast<unsigned char*>(room));
      block.capacity = size;
      return true;
    }
  }
  if (block.capacity == 0) return false;  // read where it is, try again later
  block.read_size = block.capacity;       // the block it has will do
  return true;
}

}  // namespace

std::int64_t QuimbReadThroughBlock(MSG* area, void* buf, std::size_t n, std::uint64_t off) {
  QuimbAreaState& st = QuimbState(area);
  QuimbReadBlock& block = st.block;
  const bool inside = block.held != 0 && off >= block.start && off + n <= block.start + block.held;
  if (!inside) {
    // A step back in the file (a chain out of file order) is read where
    // it is; the walk goes on from the block it has.  A second one in a
    // row walks down the file (a purge goes from the highest number down):
    // it gets a block that ends a little above it (where a kill looks at
    // the message behind), larger as the walk goes on.
    const bool back = block.held != 0 && off < block.start;
    const bool down = back && block.going_down;
    block.going_down = back;
    if (down && block.held == block.read_size && block.read_size < QuimbReadBlock::kMaxSize)
      block.read_size *= 2;
    if ((back && !down) || !SizeBlockFor(block, off)) return sys::PRead(st.files.sqd, buf, n, off);
    std::uint64_t start = off;
    if (down) {
      const std::uint64_t end = off + n + block.read_size / 8;
      start = std::min<std::uint64_t>(off, end > block.read_size ? end - block.read_size : 0);
    }
    block.held = 0;
    const std::int64_t got = sys::PRead(st.files.sqd, block.bytes.get(), block.read_size, start);
    if (got < 0) return -1;
    block.start = start;
    block.held = static_cast<std::size_t>(got);
  }
  const std::uint64_t from = off - block.start;
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>(n, block.held > from ? block.held - from : 0));
  std::memcpy(buf, block.bytes.get() + from, count);
  return static_cast<std::int64_t>(count);
}

void QuimbCommit(QuimbAreaState& st, int fd) {
  bool& written = fd == st.files.sqd ? st.files.sqd_written : st.files.sqi_written;
  if (!written) return;
  FLUSH_HANDLE2(fd);
  written = false;
}

int QuimbWriteAt(QuimbAreaState& st, int fd, const void* buf, std::size_t count,
                 std::uint64_t off) {
  if (count == 0) return 0;
  const std::int64_t written = QuimbPWrite(st, fd, buf, count, off);
  if (written == static_cast<std::int64_t>(count)) return 0;
  const bool full = written >= 0 || errno == ENOSPC || errno == EDQUOT || errno == EFBIG;
  SetError(full ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
  return -1;
}

void QuimbHeaderFromState(MSG* area, QuimbBaseHeader* out) {
  const QuimbAreaState& st = QuimbState(area);
  std::memset(out, 0, sizeof *out);
  out->header_size = st.header.header_size;
  out->msg_count = area->num_msg;
  out->top_msgn = area->high_msg;
  out->protect_count = st.header.protect_count;
  out->hwm_uid = area->high_water;
  out->next_uid = st.header.next_uid;
  CopyBasePath(out->base_path, st.header.base_path);
  out->msg_head = st.header.msg_head;
  out->msg_tail = st.header.msg_tail;
  out->free_head = st.header.free_head;
  out->free_tail = st.header.free_tail;
  out->file_end = st.header.file_end;
  out->msg_limit = st.header.msg_limit;
  out->retention_value = st.header.retention_value;
  out->frame_header_size = st.header.frame_header_size;
}

void QuimbStateFromHeader(const QuimbBaseHeader& header, MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  st.header.header_size = header.header_size;
  st.header.msg_limit = header.msg_limit;
  st.header.retention_value = header.retention_value;
  st.header.protect_count = header.protect_count;
  st.header.next_uid = header.next_uid;
  CopyBasePath(st.header.base_path, header.base_path);
  st.header.msg_head = header.msg_head;
  st.header.msg_tail = header.msg_tail;
  st.header.free_head = header.free_head;
  st.header.free_tail = header.free_tail;
  st.header.file_end = header.file_end;
  st.header.frame_header_size = header.frame_header_size;
  area->num_msg = header.msg_count;
  area->high_msg = header.top_msgn;
  area->high_water = header.hwm_uid;
  if (st.header.msg_limit != 0 && st.header.protect_count >= st.header.msg_limit - 1) {
    st.header.protect_count = 0;
    st.header.msg_limit = 0;
  }
}

int QuimbReadBaseHeader(MSG* area, QuimbBaseHeader* out, unsigned char* raw) {
  unsigned char buf[SQ_BASE_HEADER_SIZE];
  if (!raw) raw = buf;
  if (sys::PRead(QuimbState(area).files.sqd, raw, SQ_BASE_HEADER_SIZE, 0) !=
      static_cast<std::int64_t>(SQ_BASE_HEADER_SIZE))
    return -1;
  DecodeBaseHeader(raw, out);
  return 0;
}

int QuimbWriteBaseHeader(MSG* area, const unsigned char* on_disk, bool commit) {
  QuimbAreaState& st = QuimbState(area);
  QuimbBaseHeader header;
  QuimbHeaderFromState(area, &header);
  unsigned char buf[SQ_BASE_HEADER_SIZE];
  EncodeBaseHeader(header, buf);
  if (on_disk && std::memcmp(buf, on_disk, sizeof buf) == 0) {
    // The file holds these very bytes: only what was written before wants
    // its commit.
    st.header.snapshot = header;
    if (commit) QuimbCommit(st, st.files.sqd);
    return 0;
  }
  // Once more when it does not go through whole: a torn header would make
  // the next merge count our changes twice.
  // NOLINTNEXTLINE(misc-redundant-expression): the same write, tried again
  if (QuimbPWrite(st, st.files.sqd, buf, sizeof buf, 0) != static_cast<std::int64_t>(sizeof buf) &&
      QuimbPWrite(st, st.files.sqd, buf, sizeof buf, 0) != static_cast<std::int64_t>(sizeof buf))
    return -1;
  st.header.snapshot = header;
  if (commit) QuimbCommit(st, st.files.sqd);
  return 0;
}

int QuimbWriteFreeEnds(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  QuimbBaseHeader disk;
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  if (QuimbReadBaseHeader(area, &disk, raw) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  if (disk.free_head == st.header.free_head && disk.free_tail == st.header.free_tail) return 0;
  disk.free_head = st.header.free_head;
  disk.free_tail = st.header.free_tail;
  EncodeBaseHeader(disk, raw);
  if (QuimbWriteAt(st, st.files.sqd, raw, sizeof raw, 0) != 0) return -1;
  // The file holds them now: a later merge must not see them as ours.
  st.header.snapshot.free_head = st.header.free_head;
  st.header.snapshot.free_tail = st.header.free_tail;
  return 0;
}

int QuimbSyncBaseHeader(MSG* area, bool force, bool commit) {
  if (area->locked && !force) return 0;
  QuimbAreaState& st = QuimbState(area);
  QuimbBaseHeader cur, disk;
  unsigned char raw[SQ_BASE_HEADER_SIZE];
  QuimbHeaderFromState(area, &cur);
  if (QuimbReadBaseHeader(area, &disk, raw) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  QuimbStateFromHeader(Merge(disk, cur, st.header.snapshot), area);
  QuimbBoundCounts(area, true);
  KeepPositionValid(area);
  if (QuimbWriteBaseHeader(area, raw, commit) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

int QuimbRefreshBaseHeader(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  QuimbBaseHeader cur, disk;
  QuimbHeaderFromState(area, &cur);
  if (QuimbReadBaseHeader(area, &disk) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  QuimbStateFromHeader(Merge(disk, cur, st.header.snapshot), area);
  // What we changed stays a difference to the snapshot, so the next
  // write-back still carries it.
  st.header.snapshot = disk;
  QuimbBoundCounts(area, !st.files.read_only);
  KeepPositionValid(area);
  return 0;
}

LockTry QuimbLockFile(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  if (st.lock.depth > 0 || !_mi.haveshare) {
    ++st.lock.depth;
    return LockTry::kHeld;
  }
  const int taken = st.files.read_only ? sys::LockRangeShared(st.files.sqd, 0, 1)
                                       : sys::LockRange(st.files.sqd, 0, 1);
  if (taken == 0) {
    st.lock.depth = 1;
    st.lock.byte_held = true;
    // A pack or repair that died part-way is finished before anything of
    // the base is read under this lock.
    if (maint::QuimbFinishJournal(st.area_path.get()) != 0) {
      QuimbUnlockFile(area);
      return LockTry::kFailed;
    }
    return LockTry::kHeld;
  }
  return (errno == EAGAIN || errno == EACCES) ? LockTry::kRefused : LockTry::kFailed;
}

int QuimbLockFileWaiting(MSG* area) {
  const std::uint64_t deadline = sys::MonotonicMs() + kLockWaitMs;
  for (;;) {
    switch (QuimbLockFile(area)) {
      case LockTry::kHeld:
        return 0;
      case LockTry::kFailed:
        SetError(ERR_BAD_FILE);
        return -1;
      case LockTry::kRefused:
        break;
    }
    if (sys::MonotonicMs() >= deadline) {
      SetError(ERR_LOCKED);
      return -1;
    }
    sys::SleepMs(kLockPauseMs);
  }
}

void QuimbUnlockFile(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  if (st.lock.depth == 0) return;
  if (--st.lock.depth == 0 && st.lock.byte_held) {
    (void)sys::UnlockRange(st.files.sqd, 0, 1);
    st.lock.byte_held = false;
  }
}

int QuimbReopenFiles(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  if (st.lock.depth > 0) return 0;  // the lock lives on the open files
  word mode = st.files.read_only ? AREAMODE_READONLY : AREAMODE_EXISTING;
  int sqd = -1, sqi = -1;
  if (!OpenFiles(st.area_path.get(), &mode, &sqd, &sqi)) return -1;
  CloseFd(&st.files.sqd);
  CloseFd(&st.files.sqi);
  st.files.sqd = sqd;
  st.files.sqi = sqi;
  return 0;
}

sword QuimbLock(MSG* area) {
  if (InvalidMh(area)) return -1;
  if (area->locked) return 0;
  switch (QuimbLockFile(area)) {
    case LockTry::kHeld:
      break;
    case LockTry::kRefused:
      return -1;  // held elsewhere: the caller may retry
    case LockTry::kFailed:
      SetError(ERR_BAD_FILE);
      return -1;
  }
  QuimbState(area).window.held = 0;
  QuimbState(area).block.Drop();
  // What others changed before we held the lock must be seen now, or our
  // chain pointers and counts would overwrite theirs.
  if (QuimbRefreshBaseHeader(area) != 0 || QuimbLoadIndex(area) != 0) {
    QuimbUnlockFile(area);
    return -1;
  }
  area->locked = 1;
  return 0;
}

sword QuimbUnlock(MSG* area) {
  if (InvalidMh(area)) return -1;
  if (!area->locked) return -1;
  // An index that did not reach the disk stays in memory, and the area
  // locked, so the write-back can be tried again (or the area discarded).
  if (QuimbWriteIndex(area) != 0) return -1;
  // Only now that the index on disk no longer names the killed frames do
  // they leave the chain, and then go on the free chain: each frame read
  // where it is, as a block would be read anew after every write.
  area->locked = 0;
  QuimbState(area).block.Drop();
  const int relinked = QuimbRelinkKilled(area);
  QuimbDropIndex(QuimbState(area));
  // The chain's ends and the count go to disk before a killed frame goes
  // free: a header still naming a freed first or last message leads the
  // next writer and every reader along the free chain.
  MemArray<QuimbPendingFree>& frees = QuimbState(area).pending.frees;
  const bool ends_on_disk = relinked == 0 && (frees.size() == 0 || !HeaderChanged(area) ||
                                              QuimbSyncBaseHeader(area, true, false) == 0);
  int freed = -1;
  if (ends_on_disk)
    freed = QuimbFreePending(area);
  else
    frees.Release();  // still on the chain: lost to reuse, never free and linked
  // The next holder must find a header that agrees with the index.
  const int synced = HeaderChanged(area) ? QuimbSyncBaseHeader(area, true) : 0;
  QuimbUnlockFile(area);
  return freed == 0 && synced == 0 ? 0 : -1;
}

int QuimbStoreHeaderChanges(MSG* area) {
  if (!HeaderChanged(area)) return 0;
  // A lock holder writes the header when it lets go: ours would overwrite
  // its chain pointers and counts.
  if (QuimbLockFileWaiting(area) != 0) return -1;
  const int synced = QuimbSyncBaseHeader(area, true);
  QuimbUnlockFile(area);
  return synced;
}

sword QuimbCloseArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  // What cannot be written back fails the close and keeps the area open.
  if (area->locked && QuimbUnlock(area) != 0) return -1;
  if (QuimbStoreHeaderChanges(area) != 0) return -1;
  if (QuimbState(area).open_msg_count != 0) {
    SetError(ERR_STILL_OPEN);
    return -1;
  }
  DestroyArea(area);
  return 0;
}

void QuimbRewind(MSG* area) {
  QuimbAreaState& st = QuimbState(area);
  area->cur_msg = 0;
  st.cursor.ofs = 0;
  st.cursor.prev_ofs = 0;
  st.cursor.next_ofs = st.header.msg_head;
}

}  // namespace purlex::quimb

using namespace purlex;
using namespace purlex::quimb;

namespace {

// The first header of a new base, under the byte lock like every other.
int WriteNewHeader(MSG* area) {
  if (QuimbLockFileWaiting(area) != 0) return -1;
  const int written = QuimbWriteBaseHeader(area);
  QuimbUnlockFile(area);
  if (written != 0) SetError(ERR_BAD_FILE);
  return written;
}

}  // namespace

MSG* QuimbOpenArea(const char* path, word mode, word type) {
  if (!path) {
    SetError(ERR_NO_ENTRY);
    return nullptr;
  }
  MSG* area = NewAreaHandle(type, kQuimbApi);
  if (!area) return nullptr;
  ObjPtr<QuimbAreaState> state = MakeObj<QuimbAreaState>();
  const std::size_t path_len = std::strlen(path);
  if (state) state->area_path.reset(static_cast<char*>(MemAlloc(path_len + 1)));
  if (!state || !state->area_path) {
    FreeAreaHandle(area);
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  std::memcpy(state->area_path.get(), path, path_len + 1);
  area->apidata = state.release();
  QuimbAreaState& st = QuimbState(area);

  if (maint::QuimbFinishJournalAtOpen(path) != 0 ||
      !OpenFiles(path, &mode, &st.files.sqd, &st.files.sqi)) {
    DestroyArea(area);
    return nullptr;
  }
  st.files.read_only = mode == AREAMODE_READONLY;

  QuimbBaseHeader h;
  if (mode == AREAMODE_CREATE) {
    h = NewBaseHeader();
  } else if (QuimbReadBaseHeader(area, &h) != 0 || h.frame_header_size != SQ_FRAME_HEADER_SIZE) {
    // Too short to hold a header, or frames laid out otherwise than the
    // 28-byte headers we read and write: their data would be misplaced.
    DestroyArea(area);
    SetError(ERR_BAD_FILE);
    return nullptr;
  }
  st.header.snapshot = h;
  CopyBasePath(h.base_path, path);
  QuimbStateFromHeader(h, area);
  if (mode != AREAMODE_CREATE) QuimbBoundCounts(area, false);
  QuimbRewind(area);
  area->locked = 0;

  if (mode == AREAMODE_CREATE && WriteNewHeader(area) != 0) {
    DestroyArea(area);
    return nullptr;
  }
  area->type = AREA_QUIMB;
  return area;
}

word QuimbValidate(const char* path) {
  if (!path) return 0;
  MemPtr<char> sqd = FileName(path, ".sqd");
  MemPtr<char> sqi = FileName(path, ".sqi");
  if (!sqd || !sqi) return 0;
  if (!FEXIST(sqd.get())) return 0;
  return FEXIST(sqi.get()) ? 1 : 0;
}

sword QuimbDiscardArea(MSG* area) {
  if (InvalidMh(area)) return -1;
  QuimbAreaState& st = QuimbState(area);
  if (st.open_msg_count != 0) {
    SetError(ERR_STILL_OPEN);
    return -1;
  }
  QuimbDropIndex(st);
  if (st.lock.byte_held) (void)sys::UnlockRange(st.files.sqd, 0, 1);
  st.lock.byte_held = false;
  st.lock.depth = 0;
  area->locked = 0;
  DestroyArea(area);
  return 0;
}

void QuimbSetMaxMsg(MSG* area, dword max_msgs, dword protect_count, dword retention_value) {
  QuimbAreaState& st = QuimbState(area);
  // No result to report through: the refusal is the error code, and the
  // limits stay as they are.
  if (st.files.read_only) {
    SetError(ERR_ACCESS);
    return;
  }
  if (max_msgs != 0xFFFFFFFFu) st.header.msg_limit = max_msgs;
  if (protect_count != 0xFFFFFFFFu) st.header.protect_count = protect_count;
  if (retention_value != 0xFFFFFFFFu)
    st.header.retention_value = static_cast<std::uint16_t>(retention_value);
}
