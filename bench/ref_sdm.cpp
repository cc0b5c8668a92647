// ref_sdm: the least a *.MSG scan can do, as a yardstick for purlex.
//
//   ref_sdm <directory>
//
// Lists the directory; for each *.msg file opens it, reads the 190-byte
// header and the first 512 body bytes, closes it, and counts the
// private+received ones.  Standard library and POSIX only.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kHeader = 190;
constexpr std::size_t kBody = 512;
constexpr std::size_t kAttrOffset = 186;
constexpr unsigned kPrivateReceived = 0x0005u;

bool IsMsgName(const char* name) {
  const std::size_t n = std::strlen(name);
  return n > 4 && strcasecmp(name + n - 4, ".msg") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ref_sdm <directory>\n");
    return 1;
  }
  std::string path = argv[1];
  if (path.back() != '/') path += '/';
  DIR* dir = opendir(path.c_str());
  if (!dir) {
    std::perror(path.c_str());
    return 1;
  }
  const std::size_t stem = path.size();
  unsigned char buf[kHeader + kBody];
  std::uint64_t seen = 0, matched = 0;
  while (const dirent* e = readdir(dir)) {
    if (!IsMsgName(e->d_name)) continue;
    path.resize(stem);
    path += e->d_name;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    const ssize_t got = read(fd, buf, sizeof buf);
    close(fd);
    if (got < static_cast<ssize_t>(kHeader)) continue;
    ++seen;
    const unsigned attr = buf[kAttrOffset] | buf[kAttrOffset + 1] << 8;
    if ((attr & kPrivateReceived) == kPrivateReceived) ++matched;
  }
  closedir(dir);
  std::printf("%llu messages, %llu private+received\n", static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(matched));
  return 0;
}
