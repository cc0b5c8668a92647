#include "tests/testlib/power_loss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/faults.h"

namespace purlex::testing {
namespace {

// What a write or a cut covered, to put back: the file's length before it
// and the bytes it changed within that length.
struct Undo {
  std::uint64_t at;
  std::string old;
  std::uint64_t old_len;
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

void Note(int fd, std::uint64_t at, std::uint64_t n, bool cut) {
  struct stat st;
  File* f = FileOf(fd, &st);
  if (!f) return;
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (at == faults::kAtOffset) {
    const off_t here = ::lseek(fd, 0, SEEK_CUR);
    at = (::fcntl(fd, F_GETFL) & O_APPEND) || here < 0 ? len : static_cast<std::uint64_t>(here);
  }
  const std::uint64_t end = cut ? len : at + n < len ? at + n : len;
  Undo u{at, std::string(at < end ? end - at : 0, '\0'), len};
  if (!u.old.empty() && ::pread(fd, u.old.data(), u.old.size(), static_cast<off_t>(at)) !=
                            static_cast<ssize_t>(u.old.size()))
    u.old.clear();
  f->undos.push_back(std::move(u));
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

void PowerLoss::Lose() {
  for (auto& [key, f] : g_files) {
    for (auto u = f.undos.rbegin(); u != f.undos.rend(); ++u) {
      if (::ftruncate(f.fd, static_cast<off_t>(u->old_len)) != 0) continue;
      if (!u->old.empty())
        (void)!::pwrite(f.fd, u->old.data(), u->old.size(), static_cast<off_t>(u->at));
    }
  }
  Forget();
  g_dies_at = 0;
}

}  // namespace purlex::testing
