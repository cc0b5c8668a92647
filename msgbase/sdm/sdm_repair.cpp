// Repair of a *.MSG area: files that cannot be messages (names out of
// range, too short for a header, no ordinary file, a second file of one
// number) are moved into bad/ inside the area, never deleted; a damaged
// high-water-mark message is written anew and a header whose names run
// past their fields gets its terminating NULs, each after its original is
// copied into bad/.  What cannot be mended (dates, kludge lines) is left
// and reported.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "msgbase/handles.h"
#include "msgbase/maint/maint.h"
#include "msgbase/sdm/sdm_maint.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/unique_fd.h"

namespace purlex::sdm {
namespace {

constexpr char kMarkUser[] =
    "-=|\xff"
    "ZavaruDuvo\xff|=-";
constexpr char kMarkSubject[] = "High wadda' mark";
constexpr word kMarkAttribute = 0x010D;
constexpr std::size_t kHeaderBytes = 190;

// A name that looks like a message's: digits, then ".msg" in any case.
bool LooksLikeMessage(const char* name) {
  std::size_t digits = 0;
  while (name[digits] >= '0' && name[digits] <= '9') ++digits;
  return digits > 0 && DosNameMatch("*.msg", name) && std::strlen(name) == digits + 4;
}

struct Entry {
  word number;
  bool exact;
  char name[256];
};

// "bad/name", then "bad/name.1", "bad/name.2" ... for the ith try.
void BadName(int i, const char* name, char (&leaf)[300]) {
  if (i == 0)
    std::snprintf(leaf, sizeof leaf, "bad/%s", name);
  else
    std::snprintf(leaf, sizeof leaf, "bad/%s.%d", name, i);
}

class Repairer {
 public:
  Repairer(const char* path, word type, maint::Job& job) : path_(path), type_(type), job_(job) {}
  int Run();

 private:
  int Sort(MemArray<Entry>* messages);
  int MoveAside(const char* name, const char* why);
  int CopyAside(const char* name);
  int MendHeader(const Entry& e);
  int MendMark(const unsigned char* header);

  const char* path_;
  word type_;
  maint::Job& job_;
  AreaPath ap_;
};

// Into bad/ under its own name (or name.1, name.2 ... when that is taken).
int Repairer::MoveAside(const char* name, const char* why) {
  MSGMAINTRESULT& r = job_.result();
  ++r.dropped;
  if (job_.dry_run()) {
    job_.Line(MAINT_LINE_DROPPED, name, "%s: would be moved into bad/", why);
    return 0;
  }
  char from[4096], to[4096];
  std::snprintf(from, sizeof from, "%s", ap_.Of(name));
  if (sys::MakeDir(ap_.Of("bad")) != 0 && errno != EEXIST) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  for (int i = 0; i < 1000; ++i) {
    char leaf[300];
    BadName(i, name, leaf);
    std::snprintf(to, sizeof to, "%s", ap_.Of(leaf));
    if (sys::RenameNoReplace(from, to) == 0) {
      job_.Line(MAINT_LINE_DROPPED, name, "%s: moved to %s", why, leaf);
      return 0;
    }
    if (errno != EEXIST) break;
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

// A copy of the file into bad/ before it is mended.
int Repairer::CopyAside(const char* name) {
  char from[4096];
  std::snprintf(from, sizeof from, "%s", ap_.Of(name));
  sys::UniqueFd in(sys::Open(from, sys::kRead));
  if (in.get() < 0 || (sys::MakeDir(ap_.Of("bad")) != 0 && errno != EEXIST)) {
    SetError(ERR_BAD_FILE);
    return -1;
  }
  for (int i = 0; i < 1000; ++i) {
    char leaf[300];
    BadName(i, name, leaf);
    sys::UniqueFd out(sys::Open(ap_.Of(leaf), sys::kReadWrite | sys::kCreate | sys::kExclusive));
    if (out.get() < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    unsigned char buf[8192];
    for (std::uint64_t at = 0;;) {
      const std::int64_t n = sys::PRead(in.get(), buf, sizeof buf, at);
      if (n < 0) break;
      if (n == 0) {
        if (sys::Sync(out.get()) != 0) break;
        job_.Line(MAINT_LINE_NOTE, name, "the original is kept as %s", leaf);
        return 0;
      }
      if (sys::PWrite(out.get(), buf, static_cast<std::size_t>(n), at) != n) break;
      at += static_cast<std::uint64_t>(n);
    }
    break;
  }
  SetError(ERR_BAD_FILE);
  return -1;
}

}  // namespace
}  // namespace purlex::sdm

namespace purlex::sdm {
namespace {

// The files of the directory: what cannot be a message goes aside, the
// rest is listed by number (the file the area reads first for each).
int Repairer::Sort(MemArray<Entry>* messages) {
  errno = 0;
  sys::DirStream* dir = sys::OpenDir(ap_.dir());
  if (!dir) {
    SetError(errno == ENOMEM ? ERR_NO_MEMORY : ERR_BAD_FILE);
    return -1;
  }
  MemArray<Entry> aside;
  sys::DirEntry e;
  int got;
  bool ok = true;
  while ((got = sys::NextDir(dir, &e, true)) == 1) {
    if (!LooksLikeMessage(e.name)) continue;
    Entry m{};
    std::memcpy(m.name, e.name, std::strlen(e.name) + 1);
    const bool named = MessageName(e.name, &m.number);
    m.exact = named && std::strstr(e.name, ".msg") != nullptr;
    if (!named || !e.is_regular || e.size < static_cast<std::int64_t>(kHeaderBytes)) {
      m.number = !named ? 0 : !e.is_regular ? 1 : 2;  // why, for the report
      ok = aside.PushBack(m);
    } else {
      ok = messages->PushBack(m);
    }
    if (!ok) break;
  }
  sys::CloseDir(dir);
  if (!ok || got < 0) {
    SetError(ok ? ERR_BAD_FILE : ERR_NO_MEMORY);
    return -1;
  }
  static const char* const kWhy[] = {"its name is no message number from 1 to 65535",
                                     "it is no ordinary file",
                                     "it is too short to hold a 190-byte header"};
  for (const Entry& m : aside)
    if (MoveAside(m.name, kWhy[m.number]) != 0) return -1;
  // Per number the area reads the lower-case name, else the first by byte
  // order; the others are never read.
  std::sort(messages->begin(), messages->end(), [](const Entry& a, const Entry& b) {
    if (a.number != b.number) return a.number < b.number;
    if (a.exact != b.exact) return a.exact;
    return std::strcmp(a.name, b.name) < 0;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const Entry& m = (*messages)[i];
    if (kept > 0 && (*messages)[kept - 1].number == m.number) {
      char why[320];
      std::snprintf(why, sizeof why, "it has the number of %s, which the area reads instead",
                    (*messages)[kept - 1].name);
      if (MoveAside(m.name, why) != 0) return -1;
      continue;
    }
    (*messages)[kept++] = m;
  }
  return messages->Resize(kept) ? 0 : -1;
}

// The mark message written anew, holding the mark it held.
int Repairer::MendMark(const unsigned char* header) {
  const word hwm = static_cast<word>(header[184] | (header[185] << 8));
  job_.Line(MAINT_LINE_MENDED, "1.msg", "the high-water-mark message %s written anew (mark %u)",
            job_.dry_run() ? "would be" : "is", hwm);
  ++job_.result().mended;
  if (job_.dry_run()) return 0;
  if (CopyAside("1.msg") != 0) return -1;
  MSG* area = MSGOPENAREA(path_, AREAMODE_EXISTING, type_);
  if (!area) return -1;
  if (area->api->SetHighWater(area, hwm) != 0) {
    ErrorKeeper keep;
    MSGDISCARDAREA(area);
    return -1;
  }
  if (area->api->CloseArea(area) == 0) return 0;
  ErrorKeeper keep;
  MSGDISCARDAREA(area);
  return -1;
}

// Names, subject and date text that run past their fields get their NUL
// (readers cut them there already); a damaged mark message is rewritten.
int Repairer::MendHeader(const Entry& e) {
  unsigned char h[kHeaderBytes];
  {
    sys::UniqueFd fd(sys::Open(ap_.Of(e.name), sys::kRead));
    if (fd.get() < 0 || sys::PRead(fd.get(), h, sizeof h, 0) != static_cast<std::int64_t>(sizeof h))
      return 0;  // the check reports it; nothing to mend here
  }
  auto text = [&](std::size_t at, std::size_t size) {
    return strnlen(reinterpret_cast<const char*>(h + at), size) == size;
  };
  const std::size_t ends[] = {35, 71, 143, 163};
  const bool unterminated = text(0, 36) || text(36, 36) || text(72, 72) || text(144, 20);
  char from[36], to[36], subject[72];
  std::snprintf(from, sizeof from, "%.*s", 35, reinterpret_cast<const char*>(h));
  std::snprintf(to, sizeof to, "%.*s", 35, reinterpret_cast<const char*>(h + 36));
  std::snprintf(subject, sizeof subject, "%.*s", 71, reinterpret_cast<const char*>(h + 72));
  const word attr = static_cast<word>(h[186] | (h[187] << 8));
  if (e.number == 1 && std::strcmp(from, kMarkUser) == 0 &&
      (std::strcmp(to, kMarkUser) != 0 || std::strcmp(subject, kMarkSubject) != 0 ||
       attr != kMarkAttribute))
    return MendMark(h);
  if (!unterminated) return 0;
  job_.Line(MAINT_LINE_MENDED, e.name, "names or date text ran past their fields: %s cut there",
            job_.dry_run() ? "would be" : "are");
  ++job_.result().mended;
  if (job_.dry_run()) return 0;
  if (CopyAside(e.name) != 0) return -1;
  sys::UniqueFd fd(sys::Open(ap_.Of(e.name), sys::kReadWrite));
  const unsigned char nul = 0;
  for (std::size_t at : ends)
    if (fd.get() < 0 || sys::PWrite(fd.get(), &nul, 1, at) != 1) {
      SetError(ERR_BAD_FILE);
      return -1;
    }
  return sys::Sync(fd.get()) == 0 ? 0 : (SetError(ERR_BAD_FILE), -1);
}

int Repairer::Run() {
  if (!ap_.Init(path_)) return -1;
  if (!DIREXIST(path_)) {
    SetError(ERR_NO_ENTRY);
    return -1;
  }
  job_.result().locked = 1;
  const sdword found = maint::Examine(path_, type_, MAINT_LINE_NOTE, job_);
  if (found < 0) return -1;
  MemArray<Entry> messages;
  if (found == 0) {
    job_.Line(MAINT_LINE_NOTE, path_, "no damage found: nothing to repair");
    return 0;
  }
  if (Sort(&messages) != 0) return -1;
  for (const Entry& e : messages)
    if (MendHeader(e) != 0) return -1;
  job_.result().kept = static_cast<dword>(messages.size());
  if (job_.dry_run()) return 0;
  const sdword left = maint::Examine(path_, type_, MAINT_LINE_DAMAGE, job_);
  if (left < 0) return -1;
  job_.result().damage_left = static_cast<dword>(left);
  return 0;
}

}  // namespace
}  // namespace purlex::sdm

namespace purlex::maint {

int SdmRepair(const char* path, word type, Job& job) {
  sdm::Repairer repairer(path, type, job);
  return repairer.Run();
}

}  // namespace purlex::maint
