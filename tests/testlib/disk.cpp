/*
 * Converts little-endian fields to and from numbers, in strings and in files. Values are built by
 * shifts, so the host's byte order does not matter. Reads of a file load it whole, while the patch
 * functions all end in PatchFile, which touches only the given bytes.
 */
#include "tests/testlib/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/testlib/app_run.h"

namespace purlex::testing {

std::uint32_t RawU32(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("RawU32");
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  // Bytes 53 44 AE AF give 0xAFAE4453. The top byte is widened before its shift, as 0xAF << 24
  // does not fit a signed int.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t U16At(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    static_cast<unsigned char>(b.at(at + 1)) << 8);
}

std::string LeU32(std::uint32_t v) {
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
}

std::uint32_t GetU32At(const std::string& path, std::size_t offset) {
  const std::string bytes = ReadFile(path);
  return bytes.size() < offset + 4 ? 0 : RawU32(bytes, offset);
}

void PatchFile(const std::string& file, std::size_t at, const std::string& bytes) {
  // Without O_CREAT a missing file is an error, and without O_TRUNC the other bytes stay.
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("PatchFile: cannot open " + file);
  const ssize_t put = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
  // Closed before the check, so the throw leaks no descriptor.
  close(fd);
  if (put != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("PatchFile: cannot write " + file);
}

void PatchU32(const std::string& file, std::size_t at, std::uint32_t v) {
  PatchFile(file, at, LeU32(v));
}

void PatchU16(const std::string& file, std::size_t at, std::uint16_t v) {
  const char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  // The explicit length keeps zero bytes: 5 is stored as 05 00.
  PatchFile(file, at, std::string(b, 2));
}

}  // namespace purlex::testing
