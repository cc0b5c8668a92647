// *.MSG messages: writing with zone and point lines, and killing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgbase/sdm/sdm_internal.h"
#include "support/faults.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::faults::Arm;
using purlex::faults::Call;
using purlex::faults::Mode;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using Numbers = std::vector<word>;

// WriteMsg takes plain byte pointers, so constness is cast away here; that holds only while the
// callee just reads, since literals may not be written to.
byte* B(const char* s) { return reinterpret_cast<byte*>(const_cast<char*>(s)); }

XMSG Header(NETADDR orig, NETADDR dest) {
  XMSG x;
  std::memset(&x, 0, sizeof x);
  std::strcpy(reinterpret_cast<char*>(x.from), "Alice");
  std::strcpy(reinterpret_cast<char*>(x.to), "Bob");
  std::strcpy(reinterpret_cast<char*>(x.subj), "Test");
  std::strcpy(reinterpret_cast<char*>(x.ftsc_date), "05 Mar 93  14:07:08");
  x.orig = orig;
  x.dest = dest;
  return x;
}

// The same two lines in two forms: as WriteMsg takes them, each opened by \x01 with no line end,
// and as the file holds them, each closed by a carriage return. sizeof kCtrl counts the terminator
// and so equals strlen + 1, the length the calls pass.
const char kCtrl[] = "\x01MSGID: 2:250/10 1\x01PID: t";
const char kCtrlLines[] = "\x01MSGID: 2:250/10 1\r\x01PID: t\r";

class SdmWrite : public SdmAreaTest {
 protected:
  // Writes a new message in one call; returns its file's bytes.
  std::string WriteNew(const XMSG& header, const char* ctrl, const char* text,
                       word* zp_bytes = nullptr) {
    MSG* a = Open();
    EXPECT_NE(a, nullptr);
    if (!a) return "";
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
    EXPECT_NE(m, nullptr);
    XMSG x = header;
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B(text), std::strlen(text), std::strlen(text),
                               ctrl ? std::strlen(ctrl) + 1 : 0, ctrl ? B(ctrl) : nullptr),
              0);
    // Read before CloseMsg, while the handle still exists; the cast fits only handles of an SDM
    // area.
    if (zp_bytes) *zp_bytes = reinterpret_cast<purlex::sdm::SdmMsgHandle*>(m)->zp_bytes;
    EXPECT_EQ(a->api->CloseMsg(m), 0);
    const std::string name = std::to_string(a->cur_msg) + ".msg";
    Close(a);
    return Get(name);
  }
};

// Zone 2 on both sides and points of 0 leave nothing to add, so the control lines start right
// after the 190-byte header.
TEST_F(SdmWrite, NewMessageInTheHomeZoneHasNoZoneOrPointLines) {
  const std::string file = WriteNew(Header({2, 250, 10, 0}, {2, 250, 20, 0}), kCtrl, "Hello\r");
  ASSERT_GE(file.size(), 190u);
  EXPECT_EQ(file.substr(190), std::string(kCtrlLines) + "Hello\r");
  EXPECT_EQ(file.substr(0, 6), std::string("Alice\0", 6));
}

// Addresses mean nothing in echomail: no zone or point line goes there,
// whatever the header's zones and points.
TEST_F(SdmWrite, AnEchoAreaGetsNoZoneOrPointLines) {
  MSG* a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  XMSG x = Header({0, 0, 0, 7}, {1, 100, 5, 3});
  EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B("Hi\r"), 3, 3, sizeof kCtrl, B(kCtrl)), 0);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  // Number 1 belongs to the mark message in an echo area, so the first new message becomes 2; in
  // an empty netmail area it is 1.
  EXPECT_EQ(a->cur_msg, 2u);
  Close(a);
  EXPECT_EQ(Get("2.msg").substr(190), std::string(kCtrlLines) + "Hi\r");
}

TEST_F(SdmWrite, ZoneAndPointLinesOfTheExampleAddresses) {
  // INTL names the destination first and appears when the two zones differ; FMPT carries a nonzero
  // origin point, TOPT a nonzero destination point. So 2:250/10 to 1:100/5.3 gives INTL and TOPT
  // but no FMPT. The "\x01" before FMPT is a literal of its own, or the F would be read as another
  // hex digit of the escape.
  struct Case {
    NETADDR orig, dest;
    const char* lines;
  } cases[] = {
      {{2, 250, 10, 0}, {1, 100, 5, 3}, "\x01INTL 1:100/5 2:250/10\r\x01TOPT 3\r"},
      {{2, 250, 10, 7},
       {2, 250, 20, 0},
       "\x01"
       "FMPT 7\r"},
      {{3, 250, 10, 0}, {2, 250, 20, 0}, "\x01INTL 2:250/20 3:250/10\r"},
      {{2, 250, 10, 65535},
       {2, 250, 20, 1},
       "\x01"
       "FMPT 65535\r\x01TOPT 1\r"},
  };
  for (const auto& c : cases) {
    word zp = 0;
    const std::string file = WriteNew(Header(c.orig, c.dest), kCtrl, "Hi", &zp);
    EXPECT_EQ(file.substr(190), std::string(c.lines) + kCtrlLines + "Hi");
    EXPECT_EQ(zp, std::strlen(c.lines));
  }
  // One marker byte, 5 for "INTL ", 7 for "1:100/5", a blank, 8 for "2:250/10" and the return.
  EXPECT_EQ(std::strlen("\x01INTL 1:100/5 2:250/10\r"), 23u);
}

TEST(SdmZonePointLines, LinesAlreadyPresentAreLeftOut) {
  struct _minf mi = {0, 2, 0};
  MSGOPENAPI(&mi);
  // The lambda has to turn into a plain function pointer and so cannot capture; a static string
  // lets it reach the result all the same.
  static std::string got;
  auto writer = [](const char* line) { got += line; };
  const XMSG x = Header({2, 250, 10, 7}, {1, 100, 5, 3});
  // What counts as present: INTL in either case, even with no addresses after it, but FMPT and
  // TOPT only in capitals, and each of them only right behind a \x01. Lines not found are still
  // written.
  struct Case {
    const char* existing;
    const char* lines;
  } cases[] = {
      {nullptr,
       "\x01INTL 1:100/5 2:250/10\r\x01"
       "FMPT 7\r\x01TOPT 3\r"},
      {"\x01intl 9:9/9 9:9/9",
       "\x01"
       "FMPT 7\r\x01TOPT 3\r"},  // INTL without regard to case
      {"\x01"
       "fmpt 1\x01topt 1",
       "\x01INTL 1:100/5 2:250/10\r\x01"
       "FMPT 7\r\x01TOPT 3\r"},
      {"\x01"
       "FMPT 1\x01TOPT 1\x01INTL",
       ""},
      {"INTL FMPT TOPT",
       "\x01INTL 1:100/5 2:250/10\r\x01"
       "FMPT 7\r\x01TOPT 3\r"},
  };
  for (const auto& c : cases) {
    got.clear();
    EXPECT_EQ(WRITEZPINFO(&x, writer, c.existing), std::strlen(c.lines));
    EXPECT_EQ(got, c.lines);
  }
  // 23 bytes for the INTL line and 8 each for FMPT 7 and TOPT 3, marker and return included.
  EXPECT_EQ(WRITEZPINFO(&x, nullptr, nullptr), 39) << "counted without a writer";
  MSGCLOSEAPI();
}

TEST_F(SdmWrite, AHeaderRewriteChangesTheHeaderAndNothingElse) {
  SdmFields f;
  f.dest_net = 100;
  f.dest_node = 5;
  const std::string body = "\x01INTL 1:100/5 2:250/10\r\x01TOPT 3\rText of the message\r";
  Put("4.msg", f, body);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // The second pass never calls ReadMsg, so the rewrite cannot lean on an earlier read having
  // found where the control lines lie.
  for (word mode : {MSGMODE_READWRITE, MSGMODE_WRITE}) {
    MSGH* m = a->api->OpenMsg(a, mode, 4);
    ASSERT_NE(m, nullptr);
    XMSG x = Header({2, 250, 10, 0}, {1, 100, 5, 3});
    if (mode == MSGMODE_READWRITE) {
      ASSERT_EQ(a->api->ReadMsg(m, &x, 0, 0, nullptr, 0, nullptr), 0u);
      EXPECT_EQ(x.dest.zone, 1);
    }
    x.attr = ATTR_PRIVATE | ATTR_RECEIVED;
    // Null text with zero lengths means header only: the body stays, and although x has two zones
    // and a point, no second INTL or TOPT line is added.
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
    const std::string file = Get("4.msg");
    EXPECT_EQ(file.substr(190), body) << "mode " << mode;
    EXPECT_EQ(purlex::testing::U16At(file, 186), 0x0005);
  }
  Close(a);
}

TEST_F(SdmWrite, AppendingAddsAtTheEndAndNeverWritesControlInformation) {
  Put("1.msg", {}, "\x01PID: x\rFirst part.");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 1);
  ASSERT_NE(m, nullptr);
  const std::string more(100, 'm');
  EXPECT_EQ(a->api->WriteMsg(m, 1, nullptr, B(more.c_str()), 100, 0, 0, nullptr), 0);
  EXPECT_EQ(Get("1.msg").size(), 190u + 19 + 100);
  // An append that brings control bytes still succeeds; they are dropped and only the "!" reaches
  // the file.
  EXPECT_EQ(a->api->WriteMsg(m, 1, nullptr, B("!"), 1, 0, std::strlen(kCtrl) + 1, B(kCtrl)), 0);
  EXPECT_EQ(Get("1.msg").substr(190), "\x01PID: x\rFirst part." + more + "!");
  byte text[200];
  // 11 letters of the first part, 100 and 1 make 112; the 8 bytes of the PID line are no text.
  EXPECT_EQ(a->api->ReadMsg(m, nullptr, 0, sizeof text, text, 0, nullptr), 112u)
      << "the reader sees the grown text";
  EXPECT_EQ(m->sq->api->GetTextLen(m), 112u);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
}

TEST_F(SdmWrite, AMessageWrittenInPartsReadsBack) {
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  XMSG x = Header({2, 250, 10, 0}, {1, 100, 5, 3});
  // The first part brings the header, the control lines and a declared total of 12. The parts add
  // up to 4 + 4 + 5 = 13 and all of them read back, so the total does not limit later appends.
  ASSERT_EQ(a->api->WriteMsg(m, 0, &x, B("One "), 4, 12, std::strlen(kCtrl) + 1, B(kCtrl)), 0);
  ASSERT_EQ(a->api->WriteMsg(m, 1, nullptr, B("two "), 4, 12, 0, nullptr), 0);
  ASSERT_EQ(a->api->WriteMsg(m, 1, nullptr, B("three"), 5, 12, 0, nullptr), 0);
  EXPECT_EQ(a->api->CloseMsg(m), 0);

  m = a->api->OpenMsg(a, MSGMODE_READ, 1);
  ASSERT_NE(m, nullptr);
  XMSG back;
  byte ctrl[64], text[64];
  // INTL and TOPT come back as zones and points in the header, not in ctrl, which holds just what
  // was given to WriteMsg, without the returns.
  EXPECT_EQ(a->api->ReadMsg(m, &back, 0, sizeof text, text, sizeof ctrl, ctrl), 13u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 13), "One two three");
  EXPECT_STREQ(reinterpret_cast<char*>(ctrl), kCtrl);
  EXPECT_EQ(back.dest.zone, 1);
  EXPECT_EQ(back.dest.point, 3);
  EXPECT_EQ(back.orig.zone, 2);
  EXPECT_STREQ(reinterpret_cast<char*>(back.subj), "Test");
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
}

TEST_F(SdmWrite, ANonAppendingWriteWithTextEndsTheMessageThere) {
  const std::string old_body = "\x01PID: x\r" + std::string(500, 'o');
  for (int zero_length = 0; zero_length < 2; ++zero_length) {
    Put("2.msg", {}, old_body);
    MSG* a = Open();
    ASSERT_NE(a, nullptr);
    MSGH* m = a->api->OpenMsg(a, MSGMODE_READWRITE, 2);
    ASSERT_NE(m, nullptr);
    XMSG x = Header({2, 250, 10, 0}, {1, 100, 5, 0});
    // A text pointer that is not null replaces the body even at length 0: the old PID line and the
    // 500 letters go, and only the new INTL line stays. A null text, as in a header rewrite,
    // leaves the body alone.
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B("short"), zero_length ? 0 : 5, 5, 0, nullptr), 0);
    EXPECT_EQ(a->api->CloseMsg(m), 0);
    EXPECT_EQ(Get("2.msg").substr(190),
              std::string("\x01INTL 1:100/5 2:250/10\r") + (zero_length ? "" : "short"));
    Close(a);
  }
}

TEST_F(SdmWrite, FailedWritesAreReported) {
  // The numbers count the calls in order: header, INTL line, control lines, text. The destination
  // point is 0, so no TOPT write comes between. A write that moves only part of its bytes is
  // reported as a full disk.
  struct Case {
    Call call;
    std::uint64_t nth;
    Mode mode;
    word error;
  } cases[] = {
      {Call::kWrite, 1, Mode::kShort, ERR_NO_DISK_SPACE},  // header
      {Call::kWrite, 2, Mode::kFail, ERR_NO_DISK_SPACE},   // INTL line
      {Call::kWrite, 3, Mode::kShort, ERR_NO_DISK_SPACE},  // control lines
      {Call::kWrite, 4, Mode::kShort, ERR_NO_DISK_SPACE},  // text
      {Call::kAlloc, 1, Mode::kFail, ERR_NO_MEMORY},
      {Call::kAlloc, 2, Mode::kFail, ERR_NO_MEMORY},
  };
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  for (const auto& c : cases) {
    MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
    ASSERT_NE(m, nullptr);
    XMSG x = Header({2, 250, 10, 0}, {1, 100, 5, 0});
    // Armed after OpenMsg, so that the count starts with the calls of WriteMsg.
    Arm(c.call, c.nth, c.mode);
    EXPECT_EQ(a->api->WriteMsg(m, 0, &x, B("text"), 4, 4, std::strlen(kCtrl) + 1, B(kCtrl)), -1)
        << static_cast<int>(c.call) << " " << c.nth;
    EXPECT_EQ(msgbaseerr, c.error);
    purlex::faults::Reset();
    EXPECT_EQ(a->api->CloseMsg(m), 0);
  }
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  Arm(Call::kWrite, 1, Mode::kShort);
  EXPECT_EQ(a->api->WriteMsg(m, 1, nullptr, B("text"), 4, 4, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_DISK_SPACE);
  purlex::faults::Reset();
  EXPECT_EQ(a->api->WriteMsg(nullptr, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
}

using SdmKill = SdmAreaTest;

TEST_F(SdmKill, KeepsTheListAndHighestNumberInStep) {
  for (const char* n : {"1.msg", "3.msg", "10.msg"}) Put(n);
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->KillMsg(a, 3), 0);
  // Killing a middle number leaves the highest alone; killing 10 then brings it down to 1, because
  // 3 is already gone.
  EXPECT_EQ(a->high_msg, 10u);
  EXPECT_EQ(a->api->KillMsg(a, 10), 0);
  EXPECT_EQ(Listed(a), (Numbers{1}));
  EXPECT_EQ(a->num_msg, 1u);
  EXPECT_EQ(a->high_msg, 1u);
  EXPECT_FALSE(Exists("3.msg"));
  EXPECT_FALSE(Exists("10.msg"));
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 2u) << "numbers above the highest are used again";
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  EXPECT_EQ(a->api->KillMsg(a, 1), 0);
  EXPECT_EQ(a->api->KillMsg(a, 2), 0);
  EXPECT_EQ(a->high_msg, 0u);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(msgbaseerr, ERR_NONE);
  Close(a);
}

TEST_F(SdmKill, KillsUpperCaseNamesAndHighNumbers) {
  Put("12.MSG");
  Put("40000.msg");
  Put("5.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->KillMsg(a, 12), 0);
  EXPECT_FALSE(Exists("12.MSG"));
  EXPECT_EQ(a->api->KillMsg(a, 40000), 0);
  EXPECT_FALSE(Exists("40000.msg"));
  EXPECT_EQ(a->high_msg, 5u);
  Close(a);
}

TEST_F(SdmKill, RefusesWhatIsNotListedOrCannotBeDeleted) {
  Put("1.msg");
  PutRaw("2.msg", "short");
  Put("3.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // 2.msg is on disk but, at five bytes, too short for a header, so it was not listed and must
  // survive. 65538 is 65536 + 2: cut to 16 bits it would name that same file.
  for (dword n : {2u, 4u, 0u, 65538u}) {
    EXPECT_EQ(a->api->KillMsg(a, n), -1) << n;
    EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  }
  EXPECT_EQ(Get("2.msg"), "short");
  // The file vanishes while the area is open. The list still has 3, and the failed delete does not
  // take it out.
  ASSERT_EQ(unlink(PathOf("3.msg").c_str()), 0);
  EXPECT_EQ(a->api->KillMsg(a, 3), -1);
  EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  EXPECT_EQ(Listed(a), (Numbers{1, 3})) << "the list stays as it was";
  // A refused delete says why.
  for (auto [error, code] : {std::pair{EIO, ERR_BAD_FILE}, std::pair{EACCES, ERR_ACCESS},
                             std::pair{EPERM, ERR_ACCESS}}) {
    // Deletes go through the same fault point as opens, hence kOpen. EACCES and EPERM both become
    // ERR_ACCESS, while EIO becomes ERR_BAD_FILE.
    Arm(Call::kOpen, 1, purlex::faults::Mode::kFail, error);
    EXPECT_EQ(a->api->KillMsg(a, 1), -1);
    EXPECT_EQ(msgbaseerr, code) << error;
  }
  purlex::faults::Reset();
  EXPECT_TRUE(Exists("1.msg"));
  EXPECT_EQ(a->api->KillMsg(nullptr, 1), -1);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  Close(a);
}

}  // namespace
