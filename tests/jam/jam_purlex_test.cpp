// purlex on JAM bases: the private received messages zapped, every other
// byte kept, numbers never moved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

using JamPurlexTest = JamTest;

// Fills a base with nine messages of mixed attributes, kills one and runs the program on the files
// three times: dry, for real and once more. The expected .jhr is worked out here from the bytes
// before the run, so a change anywhere else in the file fails the test.
TEST_F(JamPurlexTest, ZapsThePrivateReceivedOnesAndLeavesTheRest) {
  const dword kZap = ATTR_PRIVATE | ATTR_RECEIVED;
  const dword attrs[] = {kZap, 0,   ATTR_PRIVATE, kZap, kZap, ATTR_RECEIVED, kZap | ATTR_LOCAL,
                         0,    kZap};
  MSG* a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  for (dword attr : attrs) ASSERT_EQ(QuimbAdd(a, JamHeader("User", attr), "", "body\r"), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);  // a gap purlex walks over
  Close(a);
  const std::string jdt = Jdt(), jdx = Jdx();
  std::string want = Jhr();

  const RunResult dry = RunProgram(PURLEX_BIN, {"--dry-run", path_, "JAM"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(Jhr(), want);

  const RunResult r = RunProgram(PURLEX_BIN, {path_, "jam"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<dword> zapped;
  for (dword n = 1; n <= std::size(attrs); ++n) {
    // Both bits are needed, and further ones such as ATTR_LOCAL do not matter. That selects 1, 4,
    // 5, 7 and 9.
    if ((attrs[n - 1] & kZap) != kZap) continue;
    zapped.push_back(n);
    EXPECT_NE(r.out.find("Found Msg # " + std::to_string(n) + " to: User\tZapping"),
              std::string::npos)
        << n;
    // The header offset from the index plus 52 is the attribute word.
    const std::uint32_t at = RawU32(jdx, (n - 1) * 8 + 4) + 52;
    want.replace(at, 4, LeU32(RawU32(want, at) | 0x80000000u));
  }
  // These 8 bytes are mod_counter and the active count: five up, and from 8 down to 3.
  want.replace(8, 8,
               LeU32(RawU32(want, 8) + static_cast<std::uint32_t>(zapped.size())) +
                   LeU32(RawU32(want, 12) - static_cast<std::uint32_t>(zapped.size())));
  EXPECT_EQ(Jhr(), want) << "the DELETED bits and the counts, nothing else";
  EXPECT_EQ(Jdt(), jdt);
  EXPECT_EQ(Jdx(), jdx);
  EXPECT_EQ(MSGCHECKAREA(path_.c_str(), AREA_JAM, nullptr, nullptr), 0);

  const RunResult again = RunProgram(PURLEX_BIN, {path_, "jam"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("Zapping"), std::string::npos);
  EXPECT_EQ(Jhr(), want);
}

}  // namespace
