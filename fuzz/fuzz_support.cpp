/*
 * Supports the harnesses with a scratch directory, a codec for packed records and plain file
 * helpers. The first ScratchDir call picks the directory and registers its removal with atexit;
 * later calls return the same path. Failed checks end in Violation, whose abort skips atexit
 * handlers, so the directory then stays behind.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace purlex::fuzz {
namespace {

std::string MakeScratch() {
  // A name the caller chose (fuzz/run.sh, for a fixed run): the Quimb
  // header keeps the path of its base, so a random name changes the bytes.
  if (const char* fixed = std::getenv("PURLEX_FUZZ_SCRATCH"); fixed && *fixed) {
    // mkdir fails when the directory exists, which is ignored; ResetDir then clears files left by
    // an earlier run.
    mkdir(fixed, 0700);
    ResetDir(fixed);
    return fixed;
  }
  const char* bases[] = {"/dev/shm", std::getenv("TMPDIR"), "/tmp"};
  for (const char* base : bases) {
    if (!base || access(base, W_OK) != 0) continue;
    std::string pattern = std::string(base) + "/purlex-fuzz-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ended by a NUL.
    buf.push_back('\0');
    if (mkdtemp(buf.data())) return std::string(buf.data());
  }
  Violation("no scratch directory");
}

// Goes depth first because rmdir takes only empty directories. lstat reports a symbolic link as
// itself, so a link to a directory is unlinked and its target left alone.
void RemoveTree(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      const std::string p = dir + "/" + e->d_name;
      struct stat st;
      if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        RemoveTree(p);
      else
        unlink(p.c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}

// Never deleted, so the path still exists when the atexit handler runs.
std::string* g_scratch = nullptr;

void CleanScratch() {
  if (g_scratch) RemoveTree(*g_scratch);
}

}  // namespace

// The loop ends on every input because each record uses up at least a name byte or its NUL.
std::vector<Record> SplitRecords(const std::uint8_t* data, std::size_t size,
                                 std::size_t max_records) {
  std::vector<Record> out;
  std::size_t at = 0;
  while (at < size && out.size() < max_records) {
    Record r;
    while (at < size && data[at] != 0 && r.name.size() < kMaxName)
      r.name.push_back(static_cast<char>(data[at++]));
    // A name cut at 32 bytes may have no NUL here; the next byte then starts the length.
    if (at < size && data[at] == 0) ++at;
    std::uint32_t len = 0;
    if (size - at >= 4) {
      len = static_cast<std::uint32_t>(data[at]) | static_cast<std::uint32_t>(data[at + 1]) << 8 |
            static_cast<std::uint32_t>(data[at + 2]) << 16 |
            static_cast<std::uint32_t>(data[at + 3]) << 24;
      at += 4;
    } else {
      len = static_cast<std::uint32_t>(size - at);
      at = size - len;
    }
    // Compared with what is left, not added to at, so a huge length cannot overflow: 0xFFFFFFFF
    // with 10 bytes left takes 10.
    const std::size_t take = len < size - at ? len : size - at;
    r.bytes.assign(reinterpret_cast<const char*>(data + at), take);
    at += take;
    out.push_back(std::move(r));
  }
  return out;
}

std::string PackRecords(const std::vector<Record>& records) {
  std::string out;
  for (const Record& r : records) {
    out += r.name.substr(0, kMaxName);
    out.push_back('\0');
    const auto n = static_cast<std::uint32_t>(r.bytes.size());
    // Low byte first: 258 goes out as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
    out += r.bytes;
  }
  return out;
}

const std::string& ScratchDir() {
  if (!g_scratch) {
    g_scratch = new std::string(MakeScratch());
    std::atexit(CleanScratch);
  }
  return *g_scratch;
}

std::int64_t FileSizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

void ResetDir(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
    return;
  }
  mkdir(dir.c_str(), 0777);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) Violation("cannot write a scratch file");
  std::size_t done = 0;
  // write may take just part of the bytes, so each pass goes on from done.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Violation("cannot write a scratch file");
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

std::string SafeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '_' || c == '-';
    if (ok) out.push_back(c);
  }
  // "../" gives "x.." and an empty name gives "x". Different names may come out the same, as "a/b"
  // and "ab" do.
  if (out.empty() || out == "." || out == "..") out = "x" + out;
  return out;
}

void Violation(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace purlex::fuzz
