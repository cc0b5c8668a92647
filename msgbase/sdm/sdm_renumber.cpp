// Renumber of a *.MSG area: the messages become 1..n in their order (2..n+1
// when message 1 is the mark), and every reply link and the mark follow
// them.  A *.MSG area has no lock, so the whole plan (each file by its inode,
// its new number and its new links) is committed to disk first; each file
// then has its links written and is renamed without ever replacing a file,
// so a crash leaves every message under exactly one name and the next run
// finishes the plan.  A file another program stored meanwhile under a new
// number is never touched: that message keeps its old number.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/sdm/sdm_internal.h"
#include "msgbase/sdm/sdm_maint.h"
#include "support/codec.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::sdm {
namespace {

constexpr char kPlanName[] = "purlex-renumber.plan";
constexpr char kPlanMagic[8] = {'P', 'X', 'R', 'E', 'N', 'U', 'M', '1'};
constexpr std::size_t kEntrySize = 32;
constexpr std::size_t kHeaderBytes = 190;
constexpr std::size_t kReplyToAt = 184;
constexpr std::size_t kNextReplyAt = 188;

struct Move {
  MessageFile file;
  word to;  // the new number
  word reply_to, next_reply;
};

std::uint32_t Checksum(const unsigned char* p, std::size_t n) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The message files, by number; -1 when the directory cannot be read or
// holds two files of one number (repair's work).
int Collect(AreaPath& ap, MemArray<MessageFile>* files, maint::Job& job) {
  errno = 0;
  sys::DirStream* dir = sys::OpenDir(ap.dir());
  if (!dir) {
    SetError(errno == ENOMEM ? ERR_NO_MEMORY : ERR_BAD_FILE);
    return -1;
  }
  sys::DirEntry e;
  int got;
  while ((got = sys::NextDir(dir, &e, true)) == 1) {
    MessageFile f{};
    if (!e.is_regular || e.size < static_cast<std::int64_t>(kHeaderBytes) ||
        !MessageName(e.name, &f.number))
      continue;
    std::memcpy(f.name, e.name, std::strlen(e.name) + 1);
    f.size = e.size;
    sys::FileInfo info;
    if (sys::StatNoFollow(ap.Of(e.name), &info) != 0) {
      got = -2;
      break;
    }
    if (!info.is_regular) continue;  // a link is no message: never renamed nor written through
    if (!files->PushBack(f)) {
      got = -3;
      break;
    }
    (*files)[files->size() - 1].inode = info.inode;
  }
  sys::CloseDir(dir);
  if (got != 0) {
    SetError(got == -3 ? ERR_NO_MEMORY : ERR_BAD_FILE);
    return -1;
  }
  std::sort(files->begin(), files->end(),
            [](const MessageFile& a, const MessageFile& b) { return a.number < b.number; });
  for (std::size_t i = 1; i < files->size(); ++i) {
    if ((*files)[i].number != (*files)[i - 1].number) continue;
    job.Line(MAINT_LINE_DAMAGE, (*files)[i].name, "has the number of %s: run repair first",
             (*files)[i - 1].name);
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

int ReadLinks(const char* path, word* reply_to, word* next_reply) {
  sys::UniqueFd fd(sys::Open(path, sys::kRead | kMessageFile));
  unsigned char h[kHeaderBytes];
  if (fd.get() < 0 || sys::PRead(fd.get(), h, sizeof h, 0) != static_cast<std::int64_t>(sizeof h)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  *reply_to = codec::GetU16(h + kReplyToAt);
  *next_reply = codec::GetU16(h + kNextReplyAt);
  return 0;
}

// The new number of message `old`, 0 when there is none; with at_or_below,
// that of the highest message at or below it (the mark's way).  The mark
// message itself is no message to link to.
word NewNumber(const MemArray<Move>& moves, word old, bool at_or_below, bool mark) {
  if (old == 0) return 0;
  const Move* end = moves.end();
  const Move* at = std::upper_bound(moves.begin(), end, old,
                                    [](word n, const Move& m) { return n < m.file.number; });
  if (at == moves.begin()) return 0;
  const Move& below = *(at - 1);  // the last one at or below old
  if (mark && below.file.number == 1) return 0;
  return below.file.number == old || at_or_below ? below.to : 0;
}

// The moves of a renumber; mark: message 1 holds the mark and stays.
int Plan(AreaPath& ap, const MemArray<MessageFile>& files, bool keep_one, bool mark,
         MemArray<Move>* moves) {
  if (!moves->Reserve(files.size() + 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  word next = keep_one ? 2 : 1;
  for (const MessageFile& f : files) {
    Move m{f, 0, 0, 0};
    m.to = (mark && f.number == 1) ? 1 : next++;
    if (ReadLinks(ap.Of(f.name), &m.reply_to, &m.next_reply) != 0) return -1;
    moves->PushBack(m);
  }
  // Links named old numbers: each is moved now, the mark to the highest
  // message at or below it.
  MemArray<Move>& all = *moves;
  MemArray<word> old_links;
  if (!old_links.Resize(2 * all.size())) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    old_links[2 * i] = all[i].reply_to;
    old_links[2 * i + 1] = all[i].next_reply;
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool is_mark = mark && all[i].file.number == 1;
    all[i].reply_to = NewNumber(all, old_links[2 * i], is_mark, mark);
    if (!is_mark) all[i].next_reply = NewNumber(all, old_links[2 * i + 1], false, mark);
  }
  return 0;
}

bool Changes(const MemArray<Move>& moves, AreaPath& ap) {
  for (const Move& m : moves) {
    word r, n;
    if (m.to != m.file.number || ReadLinks(ap.Of(m.file.name), &r, &n) != 0 || r != m.reply_to ||
        n != m.next_reply)
      return true;
  }
  return false;
}

// ---- the plan on disk ------------------------------------------------------

// "PXRENUM1", u32 count, per move u16 old number, u16 new number, u16
// replyTo, u16 nextReply, u64 inode, 16 bytes of the old name; then a
// u32 FNV-1a checksum of all before it.
int WritePlan(const char* plan, const MemArray<Move>& moves) {
  const std::size_t size = 12 + kEntrySize * moves.size() + 4;
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemCalloc(size)));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  unsigned char* p = buf.get();
  std::memcpy(p, kPlanMagic, sizeof kPlanMagic);
  codec::PutU32(p + 8, static_cast<std::uint32_t>(moves.size()));
  for (std::size_t i = 0; i < moves.size(); ++i) {
    unsigned char* e = p + 12 + i * kEntrySize;
    const Move& m = moves[i];
    codec::PutU16(e, m.file.number);
    codec::PutU16(e + 2, m.to);
    codec::PutU16(e + 4, m.reply_to);
    codec::PutU16(e + 6, m.next_reply);
    codec::PutU32(e + 8, static_cast<std::uint32_t>(m.file.inode));
    codec::PutU32(e + 12, static_cast<std::uint32_t>(m.file.inode >> 32));
    std::memcpy(e + 16, m.file.name, 16);
  }
  codec::PutU32(p + size - 4, Checksum(p, size - 4));
  sys::UniqueFd fd(sys::Open(plan, sys::kReadWrite | sys::kCreate | sys::kExclusive));
  if (fd.get() < 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const std::int64_t w = sys::PWrite(fd.get(), p, size, 0);
  if (w != static_cast<std::int64_t>(size)) {
    SetError(w >= 0 || errno == ENOSPC ? ERR_NO_DISK_SPACE : ERR_BAD_FILE);
    return -1;
  }
  if (sys::Sync(fd.get()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return 0;
}

// The plan a run left; 0 with nothing in moves when there is none or it
// was never whole (then nothing had been changed by it).
int ReadPlan(const char* plan, MemArray<Move>* moves) {
  sys::UniqueFd fd(sys::Open(plan, sys::kRead));
  if (fd.get() < 0) {
    if (errno == ENOENT) return 0;
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const std::int64_t len = sys::FileLength(fd.get());
  if (len < 16 || (len - 16) % static_cast<std::int64_t>(kEntrySize) != 0) return 0;
  MemPtr<unsigned char> buf(static_cast<unsigned char*>(MemAlloc(static_cast<std::size_t>(len))));
  if (!buf) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  const auto size = static_cast<std::size_t>(len);
  unsigned char* p = buf.get();
  if (sys::PRead(fd.get(), p, size, 0) != len) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  const std::size_t count = (size - 16) / kEntrySize;
  if (std::memcmp(p, kPlanMagic, sizeof kPlanMagic) != 0 || codec::GetU32(p + 8) != count ||
      codec::GetU32(p + size - 4) != Checksum(p, size - 4))
    return 0;
  if (!moves->Reserve(count ? count : 1)) {
    SetError(ERR_NO_MEMORY);
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 12 + i * kEntrySize;
    Move m{};
    m.file.number = codec::GetU16(e);
    m.to = codec::GetU16(e + 2);
    m.reply_to = codec::GetU16(e + 4);
    m.next_reply = codec::GetU16(e + 6);
    m.file.inode = codec::GetU32(e + 8) | (std::uint64_t{codec::GetU32(e + 12)} << 32);
    std::memcpy(m.file.name, e + 16, 16);
    m.file.name[15] = '\0';
    moves->PushBack(m);
  }
  return 0;
}

// ---- carrying the plan out ---------------------------------------------------

bool SameFile(const char* path, std::uint64_t inode) {
  sys::FileInfo info;
  return sys::StatNoFollow(path, &info) == 0 && info.is_regular && info.inode == inode;
}

int WriteLinks(const char* path, const Move& m) {
  word r, n;
  if (ReadLinks(path, &r, &n) != 0) return -1;
  if (r == m.reply_to && n == m.next_reply) return 0;
  sys::UniqueFd fd(sys::Open(path, sys::kReadWrite | kMessageFile));
  unsigned char b[2];
  codec::PutU16(b, m.reply_to);
  bool ok = fd.get() >= 0 && sys::PWrite(fd.get(), b, 2, kReplyToAt) == 2;
  codec::PutU16(b, m.next_reply);
  ok = ok && sys::PWrite(fd.get(), b, 2, kNextReplyAt) == 2 && sys::Sync(fd.get()) == 0;
  if (!ok) SetError(ERR_BAD_FILE);
  return ok ? 0 : -1;
}

// One move; 1 when another file holds the new name (left as it is).
int Carry(AreaPath& ap, const Move& m, maint::Job& job) {
  char old_path[4096], new_name[16], new_path[4096];
  std::snprintf(old_path, sizeof old_path, "%s", ap.Of(m.file.name));
  std::snprintf(new_name, sizeof new_name, "%u.msg", static_cast<unsigned>(m.to));
  std::snprintf(new_path, sizeof new_path, "%s", ap.Of(new_name));
  const bool same_name = std::strcmp(m.file.name, new_name) == 0;
  const bool old_here = SameFile(old_path, m.file.inode);
  const bool new_here = !same_name && SameFile(new_path, m.file.inode);
  if (!old_here && !new_here) {
    job.Line(MAINT_LINE_NOTE, m.file.name, "is gone (another program took it away): left out");
    return 0;
  }
  if (WriteLinks(new_here ? new_path : old_path, m) != 0) return -1;
  if (!old_here || same_name) return 0;
  if (new_here) return sys::Remove(old_path) == 0 ? 0 : (SetError(ERR_BAD_FILE), -1);
  if (sys::RenameNoReplace(old_path, new_path) == 0) {
    job.Line(MAINT_LINE_MENDED, m.file.name, "is now message %u (%s)", m.to, new_name);
    ++job.result().mended;
    return 0;
  }
  if (errno != EEXIST) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  job.Line(MAINT_LINE_DAMAGE, m.file.name,
           "keeps its number: %s appeared meanwhile (another program is posting: stop it and "
           "run renumber again)",
           new_name);
  return 1;
}

int CarryOut(AreaPath& ap, const char* plan, const MemArray<Move>& moves, maint::Job& job) {
  std::size_t clashes = 0, done = 0;
  for (const Move& m : moves) {
    const int r = Carry(ap, m, job);
    if (r < 0) return -1;
    clashes += static_cast<std::size_t>(r);
    job.Progress(++done, moves.size());
  }
  if (sys::SyncDir(ap.dir()) != 0 || sys::Remove(plan) != 0 || sys::SyncDir(ap.dir()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  job.result().damage_left += static_cast<dword>(clashes);
  if (clashes == 0) return 0;
  SetError(ERR_BAD_FILE);
  return -1;
}

}  // namespace
}  // namespace purlex::sdm

namespace purlex::maint {

int SdmRenumber(const char* path, word type, Job& job) {
  using namespace purlex::sdm;
  AreaPath ap;
  if (!ap.Init(path)) return -1;
  if (!DIREXIST(path)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  char plan[4096];
  std::snprintf(plan, sizeof plan, "%s", ap.Of(kPlanName));
  job.result().locked = 1;
  MemArray<Move> left;
  if (ReadPlan(plan, &left) != 0) return -1;
  if (!left.empty() && !job.dry_run()) {
    job.Line(MAINT_LINE_NOTE, kPlanName, "a renumber that was cut short is finished first");
    if (CarryOut(ap, plan, left, job) != 0) return -1;
  } else if (left.empty() && !job.dry_run() && sys::Remove(plan) != 0 && errno != ENOENT) {
    SetError(ERR_BAD_FILE);  // a plan never committed changed nothing: it goes
    return -1;
  }

  MSG* area = MSGOPENAREA(path, AREAMODE_EXISTING, type);
  if (!area) return -1;
  const bool echo = area->isecho != 0;
  const bool mark = MSGMARKNUMBER(area) == 1;
  MSGDISCARDAREA(area);
  MemArray<MessageFile> files;
  MemArray<Move> moves;
  if (Collect(ap, &files, job) != 0 || Plan(ap, files, echo || mark, mark, &moves) != 0) return -1;
  job.result().kept = static_cast<dword>(moves.size());
  job.result().locked = 1;
  if (!Changes(moves, ap)) {
    job.Line(MAINT_LINE_NOTE, path, "the messages are numbered %s already",
             echo || mark ? "2..n+1" : "1..n");
    return 0;
  }
  if (job.dry_run()) {
    for (const Move& m : moves)
      if (m.to != m.file.number)
        job.Line(MAINT_LINE_MENDED, m.file.name, "would become message %u", m.to);
    return 0;
  }
  if (WritePlan(plan, moves) != 0) return -1;
  if (sys::SyncDir(ap.dir()) != 0) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  return CarryOut(ap, plan, moves, job);
}

}  // namespace purlex::maint
