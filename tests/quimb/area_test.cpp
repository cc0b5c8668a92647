// Quimb areas: opening in each mode, the base header and its merge, the
// lock, closing and discarding.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/quimb_fixture.h"

namespace {

using namespace purlex::testing;
using namespace purlex::quimb;
namespace faults = purlex::faults;
using faults::Call;
namespace base = purlex::testing::layout::quimb_base;

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// Builds the expected 256 bytes by hand, independently of the library's own structures. Numbers
// are little-endian: a 1 in the second byte of a field means 256, as in header_size at 0 and
// file_end at 0x78. Whatever is not set here must be zero on disk.
std::string NewHeaderBytes(const std::string& path) {
  std::string h(256, '\0');
  h[1] = 0x01;  // header_size 256
  h[0x14] = 1;  // next_uid
  // Replaces as many characters as it inserts, so the string stays 256 long. A path of 300
  // characters gives 79, from 0x18 to 0x66, and the byte at 0x67 stays zero as its terminator.
  h.replace(0x18, std::min<std::size_t>(path.size(), 79), path.substr(0, 79));
  h[0x79] = 0x01;  // file_end 256
  h[0x82] = 0x1C;  // frame_header_size 28
  return h;
}

using QuimbAreaTest = QuimbTest;

// The files are compared while the area is still open and again after the close, so neither the
// creation may put off its write nor the close of an empty base alter it.
TEST_F(QuimbAreaTest, NewBaseIsExactlyItsHeaderAndAnEmptyIndex) {
  MSG* a = Open(AREAMODE_CREATE_IF_MISSING);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type, AREA_QUIMB);
  EXPECT_EQ(a->sz_xmsg, 238);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(a->high_msg, 0u);
  EXPECT_EQ(a->high_water, 0u);
  EXPECT_EQ(Sqd(), NewHeaderBytes(path_)) << "written at once on creation";
  EXPECT_EQ(Sqi(), "");
  Close(a);
  EXPECT_EQ(Sqd(), NewHeaderBytes(path_));
}

// The echo flag is split off on opening: it ends up in isecho, and type holds the bare area type.
TEST_F(QuimbAreaTest, EchoTypeSetsIsechoOnly) {
  MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, AREA_QUIMB | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->isecho, 1);
  EXPECT_EQ(a->type, AREA_QUIMB);
  Close(a);
}

TEST_F(QuimbAreaTest, ExistingModeNeedsBothFiles) {
  EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  Close(Open(AREAMODE_CREATE));
  std::filesystem::remove(path_ + ".sqi");
  // The first failed open left this same code behind; without the reset the check below could pass
  // on the stale value.
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_FALSE(Exists(path_ + ".sqi")) << "nothing created";
  EXPECT_EQ(MSGVALIDATE(AREA_QUIMB, path_.c_str()), 0);
}

// MSGVALIDATE tells whether a base is there, not whether it holds messages; the emptying shows in
// num_msg and in the bytes of both files.
TEST_F(QuimbAreaTest, CreateEmptiesAnExistingBase) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "hi"), 0);
  Close(a);
  EXPECT_EQ(MSGVALIDATE(AREA_QUIMB, path_.c_str()), 1);
  a = Open(AREAMODE_CREATE);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(Sqd(), NewHeaderBytes(path_));
  EXPECT_EQ(Sqi(), "");
  Close(a);
}

// With the index gone but frames in the data file, a fresh empty index would make the message
// unreachable. The open is therefore refused, and it must neither touch the data file nor leave an
// index behind.
TEST_F(QuimbAreaTest, CreateIfMissingNeverOrphansMessages) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "hi"), 0);
  Close(a);
  const std::string sqd = Sqd();
  std::filesystem::remove(path_ + ".sqi");
  EXPECT_EQ(Open(AREAMODE_CREATE_IF_MISSING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(Sqd(), sqd);
  EXPECT_FALSE(Exists(path_ + ".sqi"));

  // A data file holding only a header may get a fresh index.
  purlex::testing::WriteFile(path_ + ".sqd", sqd.substr(0, 256));
  a = Open(AREAMODE_CREATE_IF_MISSING);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 0u);
  Close(a);
  EXPECT_EQ(Sqd(), NewHeaderBytes(path_));
  EXPECT_EQ(Sqi(), "");
}

TEST_F(QuimbAreaTest, DamagedHeadersAreRefused) {
  Close(Open());
  const std::string good = Sqd();
  // One byte short of the 256 the header takes, the nearest size that has to be refused.
  purlex::testing::WriteFile(path_ + ".sqd", good.substr(0, 255));
  EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  // Frame headers of another size than the 28 bytes we read and write.
  for (std::uint16_t fhs : {0, 12, 27, 29, 0xFFFF}) {
    purlex::testing::WriteFile(path_ + ".sqd", good);
    PatchU16(path_ + ".sqd", base::kFrameHeaderSize, fhs);
    // Each round clears the code, since the round before left the very value that is expected
    // here.
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(Open(AREAMODE_EXISTING), nullptr) << fhs;
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << fhs;
  }
}

// The files are opened by the full path, while the header has room for 80 bytes: the first 79
// characters and a zero. The stored path is thus cut short, and the second open shows that this
// does no harm.
TEST_F(QuimbAreaTest, PathsOfAnyLengthWork) {
  std::string deep = dir_.path();
  while (deep.size() < 300) deep += "/a-rather-long-directory-name";
  std::filesystem::create_directories(deep);
  const std::string path = deep + "/base";
  MSG* a = Open(AREAMODE_CREATE, path);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "hi"), 0);
  Close(a);
  EXPECT_EQ(MSGVALIDATE(AREA_QUIMB, path.c_str()), 1);
  const std::string sqd = ReadFile(path + ".sqd");
  EXPECT_EQ(sqd.substr(0x18, 80), path.substr(0, 79) + std::string(1, '\0'));
  a = Open(AREAMODE_EXISTING, path);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 1u);
  Close(a);
}

// Fails the first allocation of an open, then the second, and so on, until an open gets through
// without reaching the armed one. That way each allocation is covered without the test knowing how
// many there are.
TEST_F(QuimbAreaTest, EveryAllocationFailureOfOpenIsCleanedUp) {
  Close(Open());
  for (int nth = 1;; ++nth) {
    faults::Reset();
    faults::Arm(Call::kAlloc, static_cast<unsigned>(nth));
    msgbaseerr = ERR_NONE;
    MSG* a = Open(AREAMODE_EXISTING);
    // Has to be asked before Reset, which clears the armed fault; Reset in turn comes before
    // Close, so that a fault still waiting cannot strike there.
    const bool fired = !faults::Pending();
    faults::Reset();
    if (!fired) {
      ASSERT_NE(a, nullptr);
      Close(a);
      break;
    }
    EXPECT_EQ(a, nullptr) << nth;
    EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY) << nth;
    // Ends the loop should the fault fire in every round, which would otherwise go on for ever.
    ASSERT_LT(nth, 20);
  }
}

TEST_F(QuimbAreaTest, FailedFirstHeaderFailsTheOpen) {
  faults::Arm(Call::kWrite, 1, faults::Mode::kShort, 0, true);
  EXPECT_EQ(Open(AREAMODE_CREATE), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
}

TEST_F(QuimbAreaTest, OpenExistingAndDiscardChangeNoByte) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob", ATTR_PRIVATE | ATTR_RECEIVED), "", "hi"), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "there"), 0);
  Close(a);
  const auto before = SnapshotFiles(dir_.path());
  a = Open(AREAMODE_EXISTING, path_);
  ASSERT_NE(a, nullptr);
  // Lock loads the index and so gives the discard something to let go of; neither that nor reading
  // may show in the files.
  ASSERT_EQ(a->api->Lock(a), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  // A message still open blocks the discard, but the area stays valid: closing the message and
  // calling again succeeds.
  EXPECT_EQ(MSGDISCARDAREA(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  a->api->CloseMsg(m);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);

  // The lock went with it.
  a = Open(AREAMODE_EXISTING);
  ASSERT_NE(a, nullptr);
  // A second handle has to ask for the lock, because a lock left behind would show as a refusal to
  // another holder.
  MSG* b = Open(AREAMODE_EXISTING);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->api->Lock(b), 0);
  EXPECT_EQ(MSGDISCARDAREA(b), 0);
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);
}

// A read-only look at an area does not mark it as used: both files keep
// their access times (a sysop's "areas nobody reads" stays true).
TEST_F(QuimbAreaTest, AReadOnlyLookLeavesTheAccessTimes) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "\x01PID: x", "hi"), 0);
  Close(a);
  // Sets the access time to 1000 seconds after the epoch and leaves the modification time alone.
  // Being older than the modification time, it would be moved by a plain read even on a file
  // system mounted with relatime.
  const struct timespec times[2] = {{1000, 0}, {0, UTIME_OMIT}};
  for (const char* ext : {".sqd", ".sqi"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (path_ + ext).c_str(), times, 0), 0);
  a = Open(AREAMODE_READONLY, path_);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  XMSG x;
  byte text[8];
  // The count covers the two characters of the text; the control information stored with the
  // message is not part of it.
  EXPECT_EQ(a->api->ReadMsg(m, &x, 0, sizeof text, text, 0, nullptr), 2u);
  a->api->CloseMsg(m);
  EXPECT_EQ(a->api->CloseArea(a), 0);
  for (const char* ext : {".sqd", ".sqi"}) {
    struct stat st;
    ASSERT_EQ(::stat((path_ + ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000) << ext;
  }
}

TEST_F(QuimbAreaTest, LockStatesAndErrors) {
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Any code that Unlock would not set itself will do; it serves to show that the call leaves the
  // variable alone.
  msgbaseerr = ERR_NO_MEMORY;
  EXPECT_EQ(a->api->Unlock(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY) << "unlocking an unlocked area leaves the code";
  EXPECT_EQ(a->api->Lock(a), 0);
  // Locking twice through one handle succeeds but counts once: the single Unlock below clears the
  // state, and the next one is refused.
  EXPECT_EQ(a->api->Lock(a), 0);
  EXPECT_EQ(a->locked, 1);
  EXPECT_EQ(a->api->Unlock(a), 0);
  EXPECT_EQ(a->locked, 0);
  EXPECT_EQ(a->api->Unlock(a), -1) << "locks do not nest";

  // A second open of the base is another holder: refused at once, code
  // untouched, area left unlocked.
  MSG* b = Open(AREAMODE_EXISTING);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(a->api->Lock(a), 0);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(b->api->Lock(b), -1);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  EXPECT_EQ(b->locked, 0);

  // Without byte locks in force, Lock still loads the index.
  _mi.haveshare = 0;
  // The first handle still holds its byte lock here, so b gets through solely because haveshare is
  // 0.
  EXPECT_EQ(b->api->Lock(b), 0);
  EXPECT_EQ(b->locked, 1);
  EXPECT_EQ(b->api->Unlock(b), 0);
  // The setting is global to the process; left at 0, the steps below would run without byte locks.
  _mi.haveshare = SHARELOADED();

  // A real failure of the lock call is reported as one.
  ASSERT_EQ(a->api->Unlock(a), 0);
  // With a unlocked there is no other holder, so the refusal can come from nothing but the failed
  // call. Unlike the plain refusal above, it must set a code.
  faults::Arm(Call::kLock, 1, faults::Mode::kFail, EBADF);
  EXPECT_EQ(b->api->Lock(b), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  faults::Reset();
  // So is an index that cannot be loaded, and the byte lock is let go.
  faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(b->api->Lock(b), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_MEMORY);
  faults::Reset();
  EXPECT_EQ(a->api->Lock(a), 0) << "b released the byte lock";
  Close(a);
  Close(b);
}

// Nothing in a zeroed MSG marks it as an area. Its own api pointer is null, so the functions are
// taken from a real area, which is opened for that alone.
TEST_F(QuimbAreaTest, BadHandlesAreRefused) {
  MSG fake;
  std::memset(&fake, 0, sizeof fake);
  MSG* a = Open();
  const struct _apifuncs* api = a->api;
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(api->CloseArea(&fake), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  EXPECT_EQ(api->Lock(nullptr), -1);
  EXPECT_EQ(api->Unlock(&fake), -1);
  EXPECT_EQ(api->KillMsg(&fake, 1), -1);
  EXPECT_EQ(api->OpenMsg(&fake, MSGMODE_READ, 1), nullptr);
  // Each function refuses in its own coin: all ones for a uid, null for a message, 0 for a message
  // number or mark, -1 for a status.
  EXPECT_EQ(api->MsgnToUid(&fake, 1), 0xFFFFFFFFu);
  EXPECT_EQ(api->UidToMsgn(&fake, 1, 0), 0u);
  EXPECT_EQ(api->GetHighWater(&fake), 0u);
  EXPECT_EQ(api->SetHighWater(&fake, 1), -1);
  EXPECT_EQ(MSGDISCARDAREA(&fake), -1);
  QUIMBSETMAXMSG(&fake, 5, 1, 0);  // ignored, no crash
  Close(a);
}

TEST_F(QuimbAreaTest, CloseWithOpenMessageUnlocksAndSynchronisesFirst) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "hi"), 0);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "there"), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  // The close fails, yet its first half has been done: the lock is gone and both files are
  // written. The handle stays good, so the message can be closed and the area after it.
  EXPECT_EQ(a->api->CloseArea(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  EXPECT_EQ(a->locked, 0);
  EXPECT_EQ(RawBaseHeader(Sqd()).msg_count, 2u) << "header on disk is current";
  EXPECT_EQ(RawIndex(Sqi()).size(), 2u);
  EXPECT_EQ(QuimbCheck(path_), "");
  a->api->CloseMsg(m);
  Close(a);
}

TEST_F(QuimbAreaTest, UnlockLeavesHeaderIndexAndChainsAgreeing) {
  MSG* a = Open();
  ASSERT_EQ(a->api->Lock(a), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "text"), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  ASSERT_EQ(a->api->Unlock(a), 0);
  // Checked before the close, so it is the unlock that must have brought the files into agreement.
  // Three added and one killed leaves a count of 2.
  EXPECT_EQ(QuimbCheck(path_), "") << "the next lock holder finds a sound base";
  EXPECT_EQ(RawBaseHeader(Sqd()).msg_count, 2u);
  Close(a);
}

// A run that changes nothing writes nothing and commits nothing; one that
// changes something commits what it wrote.
TEST_F(QuimbAreaTest, NothingChangedIsNothingWritten) {
  MSG* a = Open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "text"), 0);
  Close(a);
  const auto before = SnapshotFiles(dir_.path());
  a = Open(AREAMODE_EXISTING);
  // Sets the counters to zero after the open, so that just the lock, the read, the unlock and the
  // close are counted.
  faults::Reset();
  ASSERT_EQ(a->api->Lock(a), 0);
  QuimbMessage m;
  ASSERT_TRUE(QuimbRead(a, 1, &m));
  ASSERT_EQ(a->api->Unlock(a), 0);
  Close(a);
  EXPECT_EQ(faults::Count(Call::kWrite), 0u);
  EXPECT_EQ(faults::Count(Call::kSync), 0u);
  EXPECT_EQ(SnapshotFiles(dir_.path()), before);

  a = Open(AREAMODE_EXISTING);
  faults::Reset();
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 2), 0);
  ASSERT_EQ(a->api->Unlock(a), 0);
  EXPECT_EQ(faults::Count(Call::kSync), 2u) << "the index and the data file, once each";
  // Counting starts afresh for the close alone: the unlock has already written everything, so
  // nothing may be left for it.
  faults::Reset();
  Close(a);
  EXPECT_EQ(faults::Count(Call::kWrite), 0u);
  EXPECT_EQ(faults::Count(Call::kSync), 0u);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbAreaTest, LimitAndProtectCountMustBeConsistentWhenLoaded) {
  struct Case {
    std::uint32_t limit, protect, want_limit, want_protect;
  } cases[] = {{10, 9, 0, 0}, {10, 8, 10, 8}, {1, 0, 0, 0}, {0, 7, 0, 7}};
  for (const Case& c : cases) {
    Close(Open(AREAMODE_CREATE));
    PatchU32(path_ + ".sqd", base::kMsgLimit, c.limit);
    PatchU32(path_ + ".sqd", base::kProtectCount, c.protect);
    MSG* a = Open(AREAMODE_EXISTING);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->api->Lock(a), 0);
    ASSERT_EQ(a->api->Unlock(a), 0);  // writes the header back as loaded
    const QuimbBaseHeader h = RawBaseHeader(Sqd());
    EXPECT_EQ(h.msg_limit, c.want_limit) << c.limit << "/" << c.protect;
    EXPECT_EQ(h.protect_count, c.want_protect) << c.limit << "/" << c.protect;
    EXPECT_EQ(MSGDISCARDAREA(a), 0);
  }
}

TEST_F(QuimbAreaTest, SetMaxMsgReachesTheHeaderAtTheNextWriteBack) {
  MSG* a = Open();
  const std::string before = Sqd();
  // All ones means "leave this value as it is", for each of the three arguments separately.
  QUIMBSETMAXMSG(a, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  Close(a);
  EXPECT_EQ(Sqd(), before) << "all three left unchanged";
  a = Open(AREAMODE_EXISTING);
  // The third value has 16 bits in the header, so 0x12345 is stored as 0x2345.
  QUIMBSETMAXMSG(a, 20, 3, 0x12345);
  EXPECT_EQ(Sqd(), before) << "nothing written yet";
  Close(a);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.msg_limit, 20u);
  EXPECT_EQ(h.protect_count, 3u);
  EXPECT_EQ(h.retention_value, 0x2345);
}

// The merge: counts by difference, every other field only where this
// process changed it, the stored path unless it differs in more than case.
TEST_F(QuimbAreaTest, HeaderMergeKeepsEveryProcessesChanges) {
  MSG* a = Open();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "t"), 0);
  Close(a);

  MSG* mine = Open(AREAMODE_EXISTING);
  MSG* theirs = Open(AREAMODE_EXISTING);
  ASSERT_NE(mine, nullptr);
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(mine->api->KillMsg(mine, 1), 0);  // 5 -> 4 here; free chain changes
  // Again number 1, because killing a message moves the later ones down: this takes out the
  // message that was second at the start.
  ASSERT_EQ(mine->api->KillMsg(mine, 1), 0);  // -> 3
  EXPECT_EQ(mine->num_msg, 3u);
  ASSERT_EQ(QuimbAdd(theirs, QuimbHeader("Ann"), "", "xx"), 0);  // file_end grows there
  ASSERT_EQ(QuimbAdd(theirs, QuimbHeader("Ann"), "", "yy"), 0);
  QUIMBSETMAXMSG(theirs, 50, 0xFFFFFFFFu, 0xFFFFFFFFu);
  ASSERT_EQ(theirs->api->CloseArea(theirs), 0);
  // Taken between the two closes. Mine did not change file_end, so its close must leave the value
  // found here.
  const QuimbBaseHeader after_theirs = RawBaseHeader(Sqd());
  ASSERT_EQ(mine->api->CloseArea(mine), 0);

  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  // If the last close simply stored its own count, this would be 3 and the two messages added
  // through the other handle would be lost from the header.
  EXPECT_EQ(h.msg_count, 5u) << "5 - 2 + 2";
  EXPECT_EQ(h.top_msgn, 5u);
  EXPECT_EQ(h.msg_limit, 50u);
  EXPECT_EQ(h.file_end, after_theirs.file_end);
  EXPECT_EQ(QuimbCheck(path_), "");
  MSG* check = Open(AREAMODE_EXISTING);
  EXPECT_EQ(check->num_msg, 5u);
  Close(check);
}

// Another process's header write, made while we hold changes in memory.
TEST_F(QuimbAreaTest, MergeAppliesOurDeltasToWhatIsOnDisk) {
  MSG* a = Open();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "t"), 0);
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  ASSERT_EQ(a->api->KillMsg(a, 1), 0);
  const QuimbBaseHeader disk = RawBaseHeader(Sqd());
  EXPECT_EQ(disk.msg_count, 5u) << "header changes stay in memory under the lock";
  // Memory went from 5 to 3, a difference of -2; applied to the 7 now on disk it gives 5, not the
  // 3 held in memory.
  PatchU32(path_ + ".sqd", base::kMsgCount, 7);      // msg_count: two added elsewhere
  PatchU32(path_ + ".sqd", base::kTopMsgn, 7);       // top_msgn
  PatchU32(path_ + ".sqd", base::kFileEnd, 0x9000);  // file_end changed elsewhere
  PatchU32(path_ + ".sqd", base::kMsgLimit, 40);     // msg_limit changed elsewhere
  ASSERT_EQ(a->api->Unlock(a), 0);
  const QuimbBaseHeader h = RawBaseHeader(Sqd());
  EXPECT_EQ(h.msg_count, 5u);
  EXPECT_EQ(h.top_msgn, 5u);
  EXPECT_EQ(a->num_msg, 5u);
  EXPECT_EQ(disk.free_head, 0u);
  // The free chain started empty and changed here, so our value wins over the one on disk. 256 is
  // where the first frame begins, right behind the header.
  EXPECT_EQ(h.free_head, 256u) << "ours: the first killed frame";
  EXPECT_EQ(h.file_end, 0x9000u) << "theirs";
  EXPECT_EQ(h.msg_limit, 40u) << "theirs";
  // No QuimbCheck here: the patched header counts messages that neither the index nor the frames
  // hold.
  EXPECT_EQ(MSGDISCARDAREA(a), 0);
}

TEST_F(QuimbAreaTest, StoredPathChangesOnlyForAnotherPath) {
  Close(Open());
  const std::string upper = dir_.path() + "/BASE";
  // The same files under another case; the header keeps its spelling.
  MSG* a = Open(AREAMODE_EXISTING, upper);
  ASSERT_NE(a, nullptr);
  Close(a);
  EXPECT_EQ(std::string(RawBaseHeader(Sqd()).base_path), path_);
  std::filesystem::create_directory(dir_ / "sub");
  // The links give the same two files a second name, so the stored path is the one thing that can
  // differ after this open and close.
  std::filesystem::create_symlink(path_ + ".sqd", dir_ / "sub/other.sqd");
  std::filesystem::create_symlink(path_ + ".sqi", dir_ / "sub/other.sqi");
  a = Open(AREAMODE_EXISTING, dir_ / "sub/other");
  ASSERT_NE(a, nullptr);
  Close(a);
  EXPECT_EQ(std::string(RawBaseHeader(Sqd()).base_path), dir_ / "sub/other");
}

TEST_F(QuimbAreaTest, HeaderThatCannotBeReadIsNotOverwritten) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "t"), 0);
  const std::string before = Sqd();
  // Gives the close something to write; before writing, it has to read the header on disk to merge
  // with it, and that read is the one cut short.
  QUIMBSETMAXMSG(a, 9, 0xFFFFFFFFu, 0xFFFFFFFFu);
  faults::Arm(Call::kRead, 1, faults::Mode::kShort);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->CloseArea(a), -1) << "the area stays open";
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(Sqd(), before);
  faults::Reset();
  Close(a);
  // The failed close kept the new limit in memory, so the second one can still bring it to disk.
  EXPECT_EQ(RawBaseHeader(Sqd()).msg_limit, 9u);
}

using QuimbAreaFailureTest = QuimbTest;

TEST_F(QuimbAreaFailureTest, AnIndexThatCannotBeWrittenBackKeepsTheAreaLocked) {
  MSG* a = Open();
  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "t"), 0);
  faults::Arm(Call::kWrite, 1);  // one failure: written again at once
  EXPECT_EQ(a->api->Unlock(a), 0);
  EXPECT_EQ(RawIndex(Sqi()).size(), 1u);
  faults::Reset();

  ASSERT_EQ(a->api->Lock(a), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "t"), 0);
  // The last argument makes the failure last, so writing again at once, which saved the first
  // round, does not help here.
  faults::Arm(Call::kWrite, 1, faults::Mode::kFail, EIO, true);
  msgbaseerr = ERR_NONE;
  EXPECT_EQ(a->api->Unlock(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  EXPECT_EQ(a->locked, 1) << "still locked, the changes still in memory";
  EXPECT_EQ(a->api->CloseArea(a), -1) << "and the close says so";
  faults::Reset();
  EXPECT_EQ(a->api->Unlock(a), 0) << "tried again";
  // Both messages are there: the one written in the first round and the one that waited in memory
  // through the failed unlock and close.
  EXPECT_EQ(RawIndex(Sqi()).size(), 2u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

// The second open uses the same mode and must succeed whatever the first one left on disk, unlike
// a data file that holds messages without an index, which is refused.
TEST_F(QuimbAreaFailureTest, AFailedCreationLeavesNoStump) {
  faults::Arm(Call::kWrite, 1, faults::Mode::kShort, 0, true);
  EXPECT_EQ(Open(AREAMODE_CREATE_IF_MISSING), nullptr);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  faults::Reset();
  MSG* a = Open(AREAMODE_CREATE_IF_MISSING);
  ASSERT_NE(a, nullptr) << "what was left is set up anew";
  Close(a);
  EXPECT_EQ(Sqd().size(), 256u);
  EXPECT_EQ(QuimbCheck(path_), "");
}

TEST_F(QuimbAreaFailureTest, AWriteThatCannotReopenTheFilesLeavesTheAreaUsable) {
  MSG* a = Open();
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Bob"), "", "t"), 0);
  // An open descriptor would survive a rename on POSIX; the add fails with "no entry" because it
  // opens the files by name again.
  std::filesystem::rename(path_ + ".sqi", path_ + ".away");
  EXPECT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "t"), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  std::filesystem::rename(path_ + ".away", path_ + ".sqi");
  EXPECT_EQ(QuimbAdd(a, QuimbHeader("Ann"), "", "t"), 0);
  // Bob and the second Ann: the add that failed must not have been counted, nor have left anything
  // in the base that the check below would find.
  EXPECT_EQ(a->num_msg, 2u);
  Close(a);
  EXPECT_EQ(QuimbCheck(path_), "");
}

}  // namespace
