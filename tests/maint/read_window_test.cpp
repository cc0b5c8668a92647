// The read window of the maintenance walks: whatever order the reads
// come in (on from the window, a jump back or far ahead into the side
// buffer, one larger than the side buffer, up to the end of the file),
// each gives the file's own bytes, and one past the end gives none.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "msgbase/handles.h"
#include "msgbase/maint/read_window.h"
#include "tests/testlib/app_run.h"

namespace purlex::testing {
namespace {

TEST(ReadWindow, EveryReadGivesTheFilesOwnBytesWhereverItJumps) {
  TempDir dir;
  std::string data;
  for (std::size_t i = 0; data.size() < 3 * maint::ReadWindow::kSize + 1000; ++i)
    data += std::to_string(i) + ",";
  WriteFile(dir / "f", data);
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::uint64_t mib = maint::ReadWindow::kSize;
  const struct {
    std::uint64_t at;
    std::size_t n;
  } reads[] = {{1024, 76},          {1100, 300},          {mib - 10, 40},        // on and across
               {3 * mib, 200},      {mib + 5, 76},        {3 * mib + 150, 50},   // jump, back, side
               {100, 20000},        {3 * mib + 90, 10},   {data.size() - 7, 7},  // back, large, end
               {2 * mib + 3, 4096}, {2 * mib + 5000, 60}, {mib - 4, 8}};
  for (std::size_t side : {std::size_t{0}, std::size_t{16} << 10}) {
    maint::ReadWindow w(fd, data.size(), side);
    for (const auto& r : reads) {
      SCOPED_TRACE("side " + std::to_string(side) + ", at " + std::to_string(r.at));
      const unsigned char* p = w.Get(r.at, r.n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), r.n), data.substr(r.at, r.n));
    }
    EXPECT_EQ(w.Get(data.size() - 3, 4), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  }
  ::close(fd);
}

}  // namespace
}  // namespace purlex::testing
