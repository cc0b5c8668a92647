// ref_jam: the least a JAM scan can do, as a yardstick for purlex.
//
//   ref_jam <base>     (reads <base>.jdx and <base>.jhr)
//
// Reads the index in large blocks and, for each record that names a
// header, the header record with its subfields in one positioned read (a
// second one only for subfields longer than that); counts the live
// messages and the private+received ones, and finds each one's addressee
// as a scan that reports its zaps must.  Standard library and POSIX only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFixed = 76;
constexpr std::size_t kRead = kFixed + 256;
constexpr std::size_t kBlockRecords = 4096;
constexpr std::uint32_t kPrivateRead = 0x0Cu;  // JAM PRIVATE | READ
constexpr std::uint32_t kDeleted = 0x80000000u;

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ref_jam <base>\n");
    return 1;
  }
  const std::string base = argv[1];
  const int jdx = open((base + ".jdx").c_str(), O_RDONLY);
  const int jhr = open((base + ".jhr").c_str(), O_RDONLY);
  if (jdx < 0 || jhr < 0) {
    std::perror(base.c_str());
    return 1;
  }
  std::vector<unsigned char> block(kBlockRecords * 8);
  std::vector<unsigned char> h(kRead);
  std::uint64_t names = 0;
  std::uint64_t seen = 0, matched = 0;
  for (off_t at = 0;; at += static_cast<off_t>(block.size())) {
    const ssize_t got = pread(jdx, block.data(), block.size(), at);
    if (got <= 0) break;
    for (ssize_t i = 0; i + 8 <= got; i += 8) {
      const std::uint32_t ofs = Le32(block.data() + i + 4);
      if (ofs == 0xFFFFFFFFu) continue;
      ssize_t n = pread(jhr, h.data(), kRead, ofs);
      if (n < static_cast<ssize_t>(kFixed)) continue;
      const std::uint32_t attr = Le32(h.data() + 52);
      if (attr & kDeleted) continue;
      const std::size_t sub = Le32(h.data() + 8);
      if (kFixed + sub > static_cast<std::size_t>(n)) {
        h.resize(kFixed + sub);
        n = pread(jhr, h.data(), h.size(), ofs);
        if (n != static_cast<ssize_t>(h.size())) continue;
      }
      ++seen;
      if ((attr & kPrivateRead) == kPrivateRead) ++matched;
      // The addressee: subfield 3.
      for (std::size_t at = kFixed; at + 8 <= kFixed + sub;) {
        const std::uint32_t len = Le32(h.data() + at + 4);
        if ((h[at] | h[at + 1] << 8) == 3) {
          names += len;
          break;
        }
        at += 8 + len;
      }
    }
    if (got < static_cast<ssize_t>(block.size())) break;
  }
  close(jdx);
  close(jhr);
  if (names == 0 && seen != 0) std::fprintf(stderr, "ref_jam: no addressee found\n");
  std::printf("%llu messages, %llu private+received\n", static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(matched));
  return 0;
}
