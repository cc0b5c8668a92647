// ref_quimb: the least a Quimb scan can do, as a yardstick for purlex.
//
//   ref_quimb <base>     (reads <base>.sqd only)
//
// Follows the message chain from the base header's head, with one
// positioned read of frame header and message header per message, and
// counts the private+received ones.  Standard library and POSIX only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t kBaseHeader = 256;
constexpr std::size_t kFrameHeader = 28;
constexpr std::size_t kXmsg = 238;
constexpr std::uint32_t kSignature = 0xAFAE4453u;
constexpr std::uint32_t kPrivateReceived = 0x0005u;

std::uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ref_quimb <base>\n");
    return 1;
  }
  const std::string sqd = std::string(argv[1]) + ".sqd";
  const int fd = open(sqd.c_str(), O_RDONLY);
  struct stat st {};
  unsigned char base[kBaseHeader];
  if (fd < 0 || fstat(fd, &st) != 0 ||
      pread(fd, base, sizeof base, 0) != static_cast<ssize_t>(sizeof base)) {
    std::perror(sqd.c_str());
    return 1;
  }
  // A chain longer than the file can hold frames has looped.
  const auto max_frames = static_cast<std::uint64_t>(st.st_size) / kFrameHeader;
  unsigned char frame[kFrameHeader + kXmsg];
  std::uint64_t seen = 0, matched = 0;
  for (std::uint32_t ofs = Le32(base + 104); ofs != 0 && seen < max_frames; ofs = Le32(frame + 4)) {
    if (pread(fd, frame, sizeof frame, ofs) != static_cast<ssize_t>(sizeof frame) ||
        Le32(frame) != kSignature)
      break;
    ++seen;
    if ((Le32(frame + kFrameHeader) & kPrivateReceived) == kPrivateReceived) ++matched;
  }
  close(fd);
  std::printf("%llu messages, %llu private+received\n", static_cast<unsigned long long>(seen),
              static_cast<unsigned long long>(matched));
  return 0;
}
