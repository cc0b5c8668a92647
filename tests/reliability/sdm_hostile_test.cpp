// A *.MSG area in a spool folder that others can write: links and special
// files put where messages belong, the disk filling up during a post, an
// area opened by a user who may only read it.  The library must neither
// hang, nor read or write through a link, nor leave a broken message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/sdm/sdm_internal.h"
#include "support/faults.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::faults::Arm;
using purlex::faults::Call;
using purlex::faults::Count;
using purlex::faults::Mode;
using purlex::reliability::HangGuard;
using purlex::testing::ReadFile;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using purlex::testing::TempDir;
using purlex::testing::U16At;
using purlex::testing::WriteFile;
using Numbers = std::vector<word>;

const dword kFail = 0xFFFFFFFFu;

SdmFields OurMark(word mark) {
  SdmFields f;
  f.from = f.to =
      "-=|\xff"
      "ZavaruDuvo\xff|=-";
  f.subject = "High wadda' mark";
  f.reply_to = mark;
  f.attr = 0x010D;
  return f;
}

class SdmHostile : public SdmAreaTest {
 protected:
  // A file outside the area that links in the area point to.
  std::string Outside(const std::string& bytes) {
    const std::string path = outside_ / "target";
    WriteFile(path, bytes);
    return path;
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), PathOf(name).c_str()), 0);
  }

  TempDir outside_;
};

// A FIFO or a directory put in a message's place after the scan: every
// way of opening it comes back at once, with an error, instead of waiting
// for a writer or reading what is no message.
TEST_F(SdmHostile, SpecialFilesSwappedInAfterTheScanAreReportedNotWaitedFor) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "FIFO" : "directory");
    Put("1.msg");
    Put("2.msg");
    Put("3.msg");
    MSG* a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(unlink(PathOf("3.msg").c_str()), 0);
    ASSERT_EQ(fifo ? mkfifo(PathOf("3.msg").c_str(), 0666) : mkdir(PathOf("3.msg").c_str(), 0777),
              0);
    HangGuard guard(20);
    for (word mode : {MSGMODE_READ, MSGMODE_WRITE, MSGMODE_READWRITE, MSGMODE_CREATE}) {
      EXPECT_EQ(a->api->OpenMsg(a, mode, 3), nullptr) << mode;
      EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << mode;
    }
    a->cur_msg = 2;
    EXPECT_EQ(a->api->OpenMsg(a, MSGMODE_READ, MSGN_NEXT), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    struct stat st;
    ASSERT_EQ(lstat(PathOf("3.msg").c_str(), &st), 0);
    EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << "left as it is";
    Close(a);
    ASSERT_EQ(fifo ? unlink(PathOf("3.msg").c_str()) : rmdir(PathOf("3.msg").c_str()), 0);
  }
}

// A link where a message belongs, dangling or to a file elsewhere: it is
// reported (ERR_BAD_FILE), never read, written, cut or created through.
TEST_F(SdmHostile, LinkedMessageFilesAreNeitherReadNorWrittenThrough) {
  const std::string secret = purlex::testing::SdmHeaderImage(SdmFields{}) + "secret text";
  const std::string target = Outside(secret);
  Put("1.msg", OurMark(9));
  Put("5.msg");
  Link(target, "2.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), (Numbers{1, 2, 5}));
  for (word mode : {MSGMODE_READ, MSGMODE_WRITE, MSGMODE_READWRITE, MSGMODE_CREATE}) {
    EXPECT_EQ(a->api->OpenMsg(a, mode, 2), nullptr) << mode;
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << mode;
  }
  EXPECT_EQ(a->api->KillMsg(a, 2), -1) << "no message to delete";
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);

  // The mark message swapped for a link after it was read: the rewrite at
  // close is refused, and the file it names stays whole.
  EXPECT_EQ(a->api->GetHighWater(a), 9u);
  EXPECT_EQ(a->api->KillMsg(a, 5), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 4u);
  ASSERT_EQ(unlink(PathOf("1.msg").c_str()), 0);
  Link(target, "1.msg");
  EXPECT_EQ(a->api->CloseArea(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  Forget(a);
  EXPECT_EQ(ReadFile(target), secret);

  // A dangling link as message 1: setting the mark creates nothing.
  const std::string nowhere = outside_ / "made-through-a-link";
  ASSERT_EQ(unlink(PathOf("1.msg").c_str()), 0);
  Link(nowhere, "1.msg");
  a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->SetHighWater(a, 30), 0);
  EXPECT_EQ(a->api->CloseArea(a), -1);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  Forget(a);
  EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(target), secret);
}

// Renumbering moves files and rewrites their reply links: a link in the
// area is no message, and is neither renamed nor written through.
TEST_F(SdmHostile, RenumberLeavesLinksAlone) {
  SdmFields f;
  f.reply_to = 3;
  const std::string outside = purlex::testing::SdmHeaderImage(f) + "elsewhere";
  const std::string target = Outside(outside);
  Put("3.msg");
  Link(target, "5.msg");
  EXPECT_EQ(MSGRENUMBERAREA(Dir().c_str(), AREA_SDM, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(target), outside);
  struct stat st;
  ASSERT_EQ(lstat(PathOf("5.msg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "not renamed";
  EXPECT_TRUE(Exists("1.msg"));
}

// The disk fills during a post, at each of its writes in turn: the post
// fails and leaves no file, cut short or empty, and no listed number.
TEST_F(SdmHostile, AFailedPostLeavesNoFile) {
  Put("1.msg");
  const std::string text(3000, 't');
  XMSG x;
  std::memset(&x, 0, sizeof x);
  std::memcpy(x.subj, "post", 5);
  x.dest.zone = 1;  // an INTL line as well: one more write
  x.orig.zone = 1;
  byte ctrl[] = "\x01MSGID: 2:250/10 1";
  // A new number, or a number given that has no message yet.
  for (auto [mode, asked] :
       {std::pair{Mode::kFail, 0u}, std::pair{Mode::kShort, 0u}, std::pair{Mode::kFail, 2u}}) {
    for (std::uint64_t nth = 1;; ++nth) {
      MSG* a = Open();
      ASSERT_NE(a, nullptr);
      MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, asked);
      ASSERT_NE(m, nullptr);
      Arm(Call::kWrite, nth, mode, ENOSPC);
      const bool failed =
          a->api->WriteMsg(m, 0, &x, reinterpret_cast<byte*>(const_cast<char*>(text.data())), 1000,
                           3000, sizeof ctrl, ctrl) != 0 ||
          a->api->WriteMsg(m, 1, nullptr,
                           reinterpret_cast<byte*>(const_cast<char*>(text.data())) + 1000, 2000,
                           3000, 0, nullptr) != 0;
      const bool fired = !purlex::faults::Pending();
      purlex::faults::Reset();
      EXPECT_EQ(a->api->CloseMsg(m), 0);
      if (!fired) {  // every write has been failed once
        EXPECT_FALSE(failed);
        Close(a);
        ASSERT_EQ(unlink(PathOf("2.msg").c_str()), 0);
        break;
      }
      EXPECT_TRUE(failed) << nth;
      EXPECT_FALSE(Exists("2.msg")) << "write " << nth << " left the file";
      EXPECT_EQ(Listed(a), (Numbers{1})) << nth;
      Close(a);
    }
  }
}

// Opened read-only, an area reads as usual; every change is refused with
// ERR_ACCESS before any file is touched, and the close writes nothing.
TEST_F(SdmHostile, AReadOnlyAreaReadsAndRefusesEveryChange) {
  Put("1.msg", OurMark(7));
  Put("3.msg", SdmFields{}, "hello");
  const std::string one = Get("1.msg"), three = Get("3.msg");
  MSG* a = Open(AREA_SDM, AREAMODE_READONLY);
  ASSERT_NE(a, nullptr);
  purlex::faults::Reset();
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 3);
  ASSERT_NE(m, nullptr);
  XMSG x;
  byte text[16] = {};
  EXPECT_EQ(a->api->ReadMsg(m, &x, 0, sizeof text, text, 0, nullptr), 5u);
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 7u);
  for (word mode : {MSGMODE_CREATE, MSGMODE_WRITE, MSGMODE_READWRITE}) {
    EXPECT_EQ(a->api->OpenMsg(a, mode, mode == MSGMODE_CREATE ? 0 : 3), nullptr);
    EXPECT_EQ(msgbaseerr, ERR_ACCESS) << mode;
  }
  EXPECT_EQ(a->api->KillMsg(a, 3), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->SetHighWater(a, 2), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->GetHighWater(a), 7u);
  Close(a);
  EXPECT_EQ(Count(Call::kWrite), 0u);
  EXPECT_EQ(Get("1.msg"), one);
  EXPECT_EQ(Get("3.msg"), three);
  EXPECT_EQ(MSGOPENAREA((Dir() + "/missing").c_str(), AREAMODE_READONLY, AREA_SDM), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_FALSE(Exists("missing")) << "never made";
}

}  // namespace
