#include "tests/testlib/power_loss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace purlex::testing {
namespace {

// What a write or a cut covered: the file's length before it and the
// bytes it changed within that length, to put back; the bytes it left
// (read before the next write), to keep.
struct Undo {
  std::uint64_t at, n;  // a cut: to at, n 0
  bool cut, after_death;
  std::string old;
  std::uint64_t old_len;
  bool has_now = false;
  std::string now;
};

struct File {
  int fd = -1;  // a descriptor of our own: the library's may close first
  std::vector<Undo> undos;
};

std::map<std::pair<dev_t, ino_t>, File> g_files;
faults::Call g_dies_of = faults::Call::kWrite;
std::uint64_t g_dies_at = 0;

bool Dead() { return g_dies_at != 0 && faults::Count(g_dies_of) >= g_dies_at; }

File* FileOf(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return nullptr;
  File& f = g_files[{st->st_dev, st->st_ino}];
  if (f.fd < 0) f.fd = ::dup(fd);
  return &f;
}

// len bytes at `at` of fd, fewer where the file ends.
std::string ReadAt(int fd, std::uint64_t at, std::uint64_t len) {
  std::string s(len, '\0');
  const ssize_t r = len ? ::pread(fd, s.data(), s.size(), static_cast<off_t>(at)) : 0;
  s.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
  return s;
}

void Capture(int fd, Undo& u) {
  if (!u.cut) u.now = ReadAt(fd, u.at, u.n);
  u.has_now = true;
}

void Note(int fd, std::uint64_t at, std::uint64_t n, bool cut) {
  struct stat st;
  File* f = FileOf(fd, &st);
  if (!f) return;
  if (!f->undos.empty() && !f->undos.back().has_now) Capture(f->fd, f->undos.back());
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (at == faults::kAtOffset) {
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    at = (::fcntl(fd, F_GETFL) & O_APPEND) || here < 0 ? len : static_cast<std::uint64_t>(here);
  }
  const std::uint64_t end = cut ? len : at + n < len ? at + n : len;
  f->undos.push_back(
      Undo{at, n, cut, Dead(), ReadAt(fd, at, at < end ? end - at : 0), len, false, std::string()});
}

void Writing(int fd, std::uint64_t at, std::uint64_t n) { Note(fd, at, n, false); }
void Cutting(int fd, std::uint64_t length) { Note(fd, length, 0, true); }

void Synced(int fd) {
  if (Dead()) return;
  struct stat st;
  if (File* f = FileOf(fd, &st)) f->undos.clear();
}

const faults::Watch kWatch{Writing, Cutting, Synced};

void Forget() {
  for (auto& [key, f] : g_files)
    if (f.fd >= 0) ::close(f.fd);
  g_files.clear();
}

// The file as at its last sync, but for the write kept (null: none).
void PutBack(File& f, const Undo* kept) {
  for (auto u = f.undos.rbegin(); u != f.undos.rend(); ++u) {
    if (::ftruncate(f.fd, static_cast<off_t>(u->old_len)) != 0) continue;
    if (!u->old.empty())
      (void)!::pwrite(f.fd, u->old.data(), u->old.size(), static_cast<off_t>(u->at));
  }
  if (kept && kept->cut) (void)!::ftruncate(f.fd, static_cast<off_t>(kept->at));
  if (kept && !kept->cut && !kept->now.empty())
    (void)!::pwrite(f.fd, kept->now.data(), kept->now.size(), static_cast<off_t>(kept->at));
}

}  // namespace

PowerLoss::PowerLoss() {
  Forget();
  g_dies_at = 0;
  faults::SetWatch(&kWatch);
}

PowerLoss::~PowerLoss() {
  faults::SetWatch(nullptr);
  Forget();
  g_dies_at = 0;
}

void PowerLoss::DiesAt(faults::Call kind, std::uint64_t nth) {
  g_dies_of = kind;
  g_dies_at = nth;
}

void PowerLoss::Lose(Keep keep) {
  for (auto& [key, f] : g_files) {
    Undo* kept = nullptr;
    for (Undo& u : f.undos)
      if (keep == kLastWrite && !u.after_death) kept = &u;
    if (kept && !kept->has_now) Capture(f.fd, *kept);
    PutBack(f, kept);
  }
  Forget();
  g_dies_at = 0;
}

}  // namespace purlex::testing
