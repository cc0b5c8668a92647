// The purlex program on a Quimb base of mixed messages.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "purlex/msgbase.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;

// The stored bytes (XMSG, control information, text) of every message,
// by UID.
std::map<std::uint32_t, std::string> StoredByUid(const std::string& path) {
  const std::string sqd = ReadFile(path + ".sqd");
  const QuimbBaseHeader h = RawBaseHeader(sqd);
  std::map<std::uint32_t, std::string> out;
  const auto idx = RawIndex(ReadFile(path + ".sqi"));
  // Bounded by both the header's count and the index length, because empty slots can follow the
  // last message and a short index must not be read past its end.
  for (std::uint32_t i = 0; i < h.msg_count && i < idx.size(); ++i) {
    const QuimbFrameHeader f = RawFrame(sqd, idx[i].frame_ofs);
    // Skips the frame header, whose links may change when a neighbour is killed, and takes
    // used_size bytes so that spare room in the frame is not compared.
    out[idx[i].uid] = sqd.substr(idx[i].frame_ofs + h.frame_header_size, f.used_size);
  }
  return out;
}

using QuimbPurlexTest = QuimbTest;

TEST_F(QuimbPurlexTest, ZapsExactlyThePrivateReceivedOnesInOneRun) {
  // Runs of matches, at the start, in the middle and at the end.
  const dword kZap = ATTR_PRIVATE | ATTR_RECEIVED;
  // Nine of the 16 match: 1, 2, 5 to 7, 10, 13, 15 and 16. The others carry neither flag or just
  // one of the two, some with an unrelated flag added.
  const dword attrs[] = {kZap,
                         kZap,
                         0,
                         ATTR_PRIVATE,
                         kZap,
                         kZap,
                         kZap,
                         ATTR_RECEIVED,
                         ATTR_PRIVATE | ATTR_SENT,
                         kZap | ATTR_LOCAL,
                         0,
                         ATTR_RECEIVED | ATTR_LOCAL,
                         kZap,
                         0,
                         kZap,
                         kZap};
  MSG* a = Open();
  std::map<std::uint32_t, bool> zapped;
  // Relies on a new base giving out UIDs from 1 in posting order, so that each UID can be paired
  // with its attributes.
  std::uint32_t uid = 1;
  for (dword attr : attrs) {
    const std::string to = "User " + std::to_string(uid);
    ASSERT_EQ(
        QuimbAdd(a, QuimbHeader(to.c_str(), attr), "\x01MSGID: 2:250/1 " + std::to_string(uid),
                 "Body of message " + std::to_string(uid) + "\r"),
        0);
    // Both bits must be set and others are ignored, so kZap | ATTR_LOCAL counts as a match and
    // ATTR_PRIVATE | ATTR_SENT does not.
    zapped[uid++] = (attr & kZap) == kZap;
  }
  Close(a);
  const auto before = StoredByUid(path_);

  const RunResult dry = RunProgram(PURLEX_BIN, {"--dry-run", path_, "quimb"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_EQ(StoredByUid(path_), before);

  const RunResult r = RunProgram(PURLEX_BIN, {path_, "quimb"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::size_t zaps = 0;
  // The step past each hit keeps find from returning the same one for ever.
  for (std::size_t at = 0; (at = r.out.find("Zapping", at)) != std::string::npos; ++at) ++zaps;
  std::size_t want_zaps = 0;
  for (const auto& [u, z] : zapped) want_zaps += z;
  EXPECT_EQ(zaps, want_zaps) << r.out;
  EXPECT_NE(r.out.find("Done!"), std::string::npos);

  const auto after = StoredByUid(path_);
  for (const auto& [u, z] : zapped) {
    if (z) {
      EXPECT_EQ(after.count(u), 0u) << "uid " << u << " should be gone";
    } else {
      ASSERT_EQ(after.count(u), 1u) << "uid " << u << " should stay";
      EXPECT_EQ(after.at(u), before.at(u)) << "uid " << u << " byte for byte";
    }
  }
  // With the loop above, this rules out messages that were never posted: 16 less 9 leaves 7.
  EXPECT_EQ(after.size(), zapped.size() - want_zaps);
  EXPECT_EQ(QuimbCheck(path_), "");

  a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, after.size());
  EXPECT_EQ(a->high_msg, after.size());
  dword n = 1;
  // The map yields UIDs in ascending order, so matching them against numbers 1, 2, 3 and so on
  // shows that the survivors kept their sequence without gaps.
  for (const auto& [u, bytes] : after) EXPECT_EQ(a->api->MsgnToUid(a, n++), u) << "order kept";
  EXPECT_EQ(MSGDISCARDAREA(a), 0);

  // A second run finds nothing more.
  const RunResult again = RunProgram(PURLEX_BIN, {path_, "quimb"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("Zapping"), std::string::npos);
  EXPECT_EQ(StoredByUid(path_), after);
}

TEST_F(QuimbPurlexTest, EmptyAndMissingBases) {
  Close(Open());
  const RunResult r = RunProgram(PURLEX_BIN, {path_, "quimb"});
  EXPECT_EQ(r.status, 0);
  // An empty base is a success that reaches no message, whereas a base that can't be opened ends
  // with status 1 and reports it on standard output.
  EXPECT_EQ(r.out.find("Scanning Msg"), std::string::npos);
  const RunResult missing = RunProgram(PURLEX_BIN, {path_ + "x", "quimb"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("Error opening area"), std::string::npos);
}

}  // namespace
