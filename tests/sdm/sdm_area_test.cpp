// *.MSG areas: open, the directory scan, close, lock, validate, discard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "msgbase/sdm/sdm.h"
#include "support/faults.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::faults::Arm;
using purlex::faults::Call;
using purlex::faults::Mode;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using Numbers = std::vector<word>;

using SdmOpen = SdmAreaTest;

// The scan has to return numbers in ascending order whatever order the directory gives them in,
// and skip a name such as readme.msg that holds no number.
TEST_F(SdmOpen, ListsTheMessageFiles) {
  Put("1.msg");
  Put("3.msg");
  Put("10.msg");
  // 100 bytes cannot hold the 190-byte header, yet 7 is listed because message 10 lies above it.
  PutRaw("7.msg", std::string(100, 'x'));
  Put("readme.msg");
  MSG* a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  EXPECT_EQ(Listed(a), (Numbers{1, 3, 7, 10})) << "a short file is told apart when opened";
  EXPECT_EQ(a->num_msg, 4u);
  EXPECT_EQ(a->high_msg, 10u);
  EXPECT_EQ(a->cur_msg, 0u);
  // All ones means the mark has not been looked up yet; opening an area does not read it.
  EXPECT_EQ(a->high_water, 0xFFFFFFFFu);
  // The type argument carries both the base and the echo flag; the open splits them, leaving the
  // flag in isecho.
  EXPECT_EQ(a->type, AREA_SDM) << "without the echo flag";
  EXPECT_EQ(a->isecho, 1);
  EXPECT_EQ(a->sz_xmsg, 238);
  EXPECT_EQ(a->len, sizeof(MSG));
  EXPECT_EQ(a->locked, 0);
}

// A file too short for a header may be one another program is still
// writing: it is no message, and nothing here writes or deletes it.  The
// area ends at its last message: short files above it are not listed.
TEST_F(SdmOpen, AFileTooShortForAHeaderIsNoMessage) {
  // 189 bytes is the tightest case, one short of a header.
  const std::string short7(100, 'x'), short12(189, 'y'), short16(40, 'z');
  Put("1.msg");
  Put("3.msg");
  Put("10.msg");  // exactly a header: a message without text
  // 5, 6 and 7 lie below message 10 and get listed. 12, 14 and 16 lie above it, so high_msg must
  // be 10 and not 16.
  PutRaw("5.msg", short16);
  PutRaw("6.msg", "");
  PutRaw("7.msg", short7);
  PutRaw("12.msg", short12);
  PutRaw("14.msg", "");
  PutRaw("16.msg", short16);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), (Numbers{1, 3, 5, 6, 7, 10}));
  EXPECT_EQ(a->high_msg, 10u);

  // Below the last message each way of opening one fails as for a missing
  // number and drops it.
  const struct {
    dword number;
    word mode;
  } opens[] = {{5, MSGMODE_READ}, {6, MSGMODE_WRITE}, {7, MSGMODE_READWRITE}};
  for (const auto& o : opens) {
    // The position is set again before each open, so a failed open that moved it would show.
    a->cur_msg = 3;
    EXPECT_EQ(a->api->OpenMsg(a, o.mode, o.number), nullptr) << o.number;
    EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
    EXPECT_EQ(a->cur_msg, 3u);
    EXPECT_EQ(a->high_msg, 10u);
  }
  // Each failed open took its number off the list, so six entries have become three. The files
  // themselves stay on disk, as the byte comparisons further down check.
  EXPECT_EQ(Listed(a), (Numbers{1, 3, 10}));
  EXPECT_EQ(a->num_msg, 3u);

  // The neighbours step over short files.
  PutRaw("8.msg", "half a header");
  // A second handle scans afresh and does not know what the first one dropped. Its list holds 5,
  // 6, 7 and the new 8, so MSGN_NEXT from 3 has to pass four short files before it reaches 10.
  MSG* b = MSGOPENAREA(Dir().c_str(), AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(b, nullptr);
  b->cur_msg = 3;
  MSGH* m = b->api->OpenMsg(b, MSGMODE_READ, MSGN_NEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(b->cur_msg, 10u);
  EXPECT_EQ(b->api->CloseMsg(m), 0);
  EXPECT_EQ(Listed(b), (Numbers{1, 3, 10}));
  // Failing at the end must not disturb the position: the step back that follows still starts at
  // 10 and lands on 3.
  EXPECT_EQ(b->api->OpenMsg(b, MSGMODE_READ, MSGN_NEXT), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  m = b->api->OpenMsg(b, MSGMODE_READ, MSGN_PREVIOUS);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(b->cur_msg, 3u);
  EXPECT_EQ(b->api->CloseMsg(m), 0);
  EXPECT_EQ(MSGDISCARDAREA(b), 0);

  // A kill of a short file that was never opened deletes nothing.
  b = MSGOPENAREA(Dir().c_str(), AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(b, nullptr);
  // Only the number asked for leaves the list: 8 goes, while 5, 6 and 7, which this handle has not
  // tried, remain.
  EXPECT_EQ(b->api->KillMsg(b, 8), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_EQ(Listed(b), (Numbers{1, 3, 5, 6, 7, 10}));
  EXPECT_EQ(MSGDISCARDAREA(b), 0);

  // The opens in write modes and the refused kill must have left every byte as it was.
  for (const char* n : {"5.msg", "16.msg"}) EXPECT_EQ(Get(n), short16);
  EXPECT_EQ(Get("7.msg"), short7);
  EXPECT_EQ(Get("12.msg"), short12);
  EXPECT_EQ(Get("14.msg"), "");
  EXPECT_EQ(Get("8.msg"), "half a header");

  // An area of short files only holds no message.
  for (const char* n : {"1.msg", "3.msg", "10.msg"}) ASSERT_EQ(unlink(PathOf(n).c_str()), 0);
  // With the three real messages gone there is no last message, so none of the short files is
  // listed and high_msg falls to 0.
  b = MSGOPENAREA(Dir().c_str(), AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->high_msg, 0u);
  EXPECT_EQ(b->num_msg, 0u);
  EXPECT_EQ(MSGDISCARDAREA(b), 0);
}

TEST_F(SdmOpen, SortsUnsignedAndTakesNamesCaseBlind) {
  // 32768, 40000 and 65535 are negative when read as signed 16-bit values and would then sort
  // ahead of 2. 65535 is also the highest number a word can hold.
  for (const char* n : {"40000.msg", "5.msg", "65535.msg", "12.MSG", "32768.Msg", "2.msg"}) Put(n);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), (Numbers{2, 5, 12, 32768, 40000, 65535}));
  EXPECT_EQ(a->high_msg, 65535u);
}

TEST_F(SdmOpen, SkipsNamesThatNameNoMessageNumber) {
  // Each name breaks one rule: zero, a leading zero, a sign or blank, extra characters, or a value
  // beyond 16 bits. Cut to a word, 65536 would become 0 and 70000 would pass as message 4464.
  for (const char* n : {"0.msg", "012.msg", "12abc.msg", "70000.msg", "65536.msg", "+4.msg",
                        " 4.msg", "4.msg.bak", "4.msgx", "notes.msg", ".5.msg"})
    Put(n);
  // A directory with a valid message name is no message either.
  ASSERT_EQ(::mkdir(PathOf("6.msg").c_str(), 0755), 0);
  Put("9.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), (Numbers{9}));
  EXPECT_EQ(a->high_msg, 9u);
}

TEST_F(SdmOpen, ListsANumberOnceWhenTwoCasesOfItsNameExist) {
  // The pair for 12 includes the plain lower-case name, the pair for 13 does not. A scan that
  // counted files instead of numbers would report 4.
  Put("12.MSG");
  Put("12.msg");
  Put("13.MSG");
  Put("13.mSg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), (Numbers{12, 13}));
  EXPECT_EQ(a->num_msg, 2u);
}

TEST_F(SdmOpen, ListsManyMessages) {
  Numbers want;
  for (word n = 1; n <= 600; ++n) {
    // The largest value is 600 * 100 = 60000, which still fits a word; from n = 328 on, the
    // numbers pass 32767.
    const word number = static_cast<word>(n * 100);  // many above 32767
    Put(std::to_string(number) + ".msg");
    want.push_back(number);
  }
  std::sort(want.begin(), want.end());
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Listed(a), want);
  EXPECT_EQ(a->high_msg, want.back());
}

TEST_F(SdmOpen, EmptyMissingAndMadeDirectories) {
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(a->high_msg, 0u);
  Close(a);

  const std::string missing = PathOf("sub");
  // Cleared first so that an error left from earlier cannot satisfy the check.
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(MSGOPENAREA(missing.c_str(), AREAMODE_EXISTING, AREA_SDM), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  PutRaw("file", "x");
  EXPECT_EQ(MSGOPENAREA(PathOf("file").c_str(), AREAMODE_CREATE, AREA_SDM), nullptr)
      << "an ordinary file is no directory and cannot be made one";
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  // Creating makes the last component only; with the parent "a" missing it fails.
  EXPECT_EQ(MSGOPENAREA(PathOf("a/b").c_str(), AREAMODE_CREATE, AREA_SDM), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);

  // Both creating modes must accept a trailing slash on a directory that does not exist yet.
  for (word mode : {AREAMODE_CREATE, AREAMODE_CREATE_IF_MISSING}) {
    const std::string made = PathOf("made" + std::to_string(mode)) + "/";
    MSG* m = MSGOPENAREA(made.c_str(), mode, AREA_SDM);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(MSGVALIDATE(AREA_SDM, made.c_str()), 1);
    EXPECT_EQ(m->api->CloseArea(m), 0);
  }
}

// The area path is taken as given: trailing slashes of any number, "."
// components, and its letter case exactly (only names inside the area
// are matched without regard to case).
TEST_F(SdmOpen, TheAreaPathAsGiven) {
  ASSERT_EQ(::mkdir(PathOf("a.msg").c_str(), 0755), 0);
  // The directory itself is named like a message and its one file has an upper-case extension, so
  // finding 4 depends on matching case-blind inside the area while leaving the path alone.
  purlex::testing::WriteFile(PathOf("a.msg/4.MSG"), purlex::testing::SdmHeaderImage({}));
  for (const std::string& path : {PathOf("a.msg/"), PathOf("a.msg//"), PathOf("a.msg///"),
                                  Dir() + "/./a.msg/.", Dir() + "/./a.msg/./"}) {
    MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_SDM);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(Listed(a), (Numbers{4})) << path;
    // Listing is not enough: opening must also reach the file under its real name, 4.MSG.
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 4);
    ASSERT_NE(m, nullptr) << path;
    EXPECT_EQ(a->api->CloseMsg(m), 0);
    EXPECT_EQ(a->api->CloseArea(a), 0);
  }
  EXPECT_EQ(MSGOPENAREA(PathOf("A.MSG").c_str(), AREAMODE_EXISTING, AREA_SDM), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_EQ(MSGVALIDATE(AREA_SDM, PathOf("A.MSG").c_str()), 0);
  // The same spelling that was just refused as missing is now created, which needs a file system
  // that tells a.msg from A.MSG. An empty list proves it is not the directory holding message 4.
  MSG* other = MSGOPENAREA(PathOf("A.MSG//").c_str(), AREAMODE_CREATE, AREA_SDM);
  ASSERT_NE(other, nullptr) << "a second area whose name differs in case";
  EXPECT_EQ(other->num_msg, 0u);
  EXPECT_EQ(other->api->CloseArea(other), 0);
  EXPECT_TRUE(Exists("A.MSG"));
}

TEST_F(SdmOpen, PathsOfAnyLength) {
  std::string deep = Dir();
  // Each pass adds 41 characters and makes one level, since mkdir does not create parents. The
  // loop stops at the first length of 300 or more.
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  }
  purlex::testing::WriteFile(deep + "/4.msg", purlex::testing::SdmHeaderImage({}));
  for (const std::string& path : {deep, deep + "/"}) {
    MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_EXISTING, AREA_SDM);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Listed(a), (Numbers{4}));
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 4);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
    EXPECT_EQ(a->api->CloseArea(a), 0);
  }
}

TEST_F(SdmOpen, RunsOutOfMemoryCleanlyAtEveryStep) {
  // Names alternate between .MSG and .msg, so both spellings are in the list when an allocation
  // fails.
  for (int i = 0; i < 600; ++i) Put(std::to_string(i + 1) + (i % 2 ? ".msg" : ".MSG"));
  int failures = 0;
  // Every round fails one allocation later than the round before. Once nth exceeds the number of
  // allocations an open makes, the fault stays pending, the open succeeds and the loop ends.
  for (std::uint64_t nth = 1;; ++nth) {
    Arm(Call::kAlloc, nth, Mode::kFail, ENOMEM);  // as malloc fails
    MSG* a = MSGOPENAREA(Dir().c_str(), AREAMODE_EXISTING, AREA_SDM);
    const bool fired = !purlex::faults::Pending();
    // Disarmed before anything else runs, or a fault still pending would strike the close.
    purlex::faults::Reset();
    if (a) {
      EXPECT_FALSE(fired) << "allocation " << nth << " failed unnoticed";
      EXPECT_EQ(a->num_msg, 600u);
      EXPECT_EQ(a->api->CloseArea(a), 0);
      break;
    }
    EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY) << nth;
    ++failures;
  }
  // Guards against a test that proves nothing: if the fault never reached the open, the first
  // round would succeed and leave failures at 0.
  EXPECT_GT(failures, 3);
}

TEST_F(SdmOpen, AFailedDirectoryReadFailsTheOpen) {
  Put("1.msg");
  // The first, second and third search calls fail in turn. A scan broken off partway must fail the
  // open, not pass for a shorter list.
  for (std::uint64_t nth = 1; nth <= 3; ++nth) {
    Arm(Call::kDirSearch, nth);
    EXPECT_EQ(MSGOPENAREA(Dir().c_str(), AREAMODE_EXISTING, AREA_SDM), nullptr) << nth;
    EXPECT_NE(msgbaseerr, ERR_NONE);
    purlex::faults::Reset();
  }
  // A folder the user may not read or make says so.
  for (word mode : {AREAMODE_EXISTING, AREAMODE_READONLY, AREAMODE_CREATE}) {
    for (std::uint64_t nth = 1; nth <= 2; ++nth) {
      // With EACCES as the cause the exact code matters, in each of the three modes; above, any
      // error would do.
      Arm(Call::kDirSearch, nth, purlex::faults::Mode::kFail, EACCES);
      EXPECT_EQ(MSGOPENAREA(Dir().c_str(), mode, AREA_SDM), nullptr) << nth;
      EXPECT_EQ(msgbaseerr, ERR_ACCESS) << mode << " " << nth;
      purlex::faults::Reset();
    }
  }
  // For a directory still to be made, the refusal is injected into a kOpen call instead of a
  // search.
  Arm(Call::kOpen, 1, purlex::faults::Mode::kFail, EACCES);
  EXPECT_EQ(MSGOPENAREA(PathOf("new").c_str(), AREAMODE_CREATE, AREA_SDM), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
}

using SdmClose = SdmAreaTest;

TEST_F(SdmClose, RefusesWhileAMessageIsOpen) {
  Put("1.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  // Closing and discarding are both refused while a message handle exists, and a refusal must
  // leave the area handle valid so that the caller can close the message and try again.
  EXPECT_EQ(a->api->CloseArea(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  EXPECT_EQ(MSGDISCARDAREA(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  EXPECT_EQ(a->id, AREA_HANDLE_ID) << "the area stays usable";
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
}

TEST_F(SdmClose, DiscardWritesNothingBack) {
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Setting the mark only records it in the handle; a normal close would write it out as 1.msg.
  // Discarding drops it, so the directory stays empty.
  EXPECT_EQ(a->api->SetHighWater(a, 300), 0);
  Forget(a);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  EXPECT_FALSE(Exists("1.msg"));
  EXPECT_EQ(SdmDiscardArea(nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
}

TEST_F(SdmClose, LockUnlockAndValidate) {
  Put("1.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // An unrelated error is planted so that ERR_NONE shows a successful call clears it.
  msgbaseerr = ERR_BAD_FILE;
  EXPECT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  // Lock reports success but records nothing, which is why a second Unlock is no error either.
  EXPECT_EQ(a->locked, 0);
  EXPECT_EQ(a->api->Unlock(a), 0);
  EXPECT_EQ(a->api->Unlock(a), 0);
  EXPECT_EQ(a->num_msg, 1u);
  MSG bogus;
  // A zeroed structure lacks the id that marks an area handle, so calls given it must fail before
  // using its other fields.
  std::memset(&bogus, 0, sizeof bogus);
  EXPECT_EQ(a->api->Lock(&bogus), -1);
  EXPECT_EQ(a->api->CloseArea(&bogus), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);

  msgbaseerr = ERR_BAD_FILE;
  EXPECT_EQ(SdmValidate(Dir().c_str()), 1);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  msgbaseerr = ERR_BAD_FILE;
  // A missing directory is an answer, not a failure: the result is 0 and the error is still
  // cleared.
  EXPECT_EQ(SdmValidate(PathOf("nope").c_str()), 0);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  // An ordinary file is not an area, even one that is a proper message.
  EXPECT_EQ(SdmValidate(PathOf("1.msg").c_str()), 0);
}

}  // namespace
