#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "msgbase/ctrlinfo.h"
#include "purlex/msgbase.h"
#include "support/faults.h"

namespace {

using purlex::faults::Call;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Owned = std::unique_ptr<char, FreeDeleter>;

std::string Str(const Owned& p) { return p ? std::string(p.get()) : "<null>"; }

// Control buffers are built in strings with room to spare for the
// routines that change them in place.
struct Ctrl {
  explicit Ctrl(const std::string& s) { std::memcpy(buf, s.c_str(), s.size() + 1); }
  char buf[256] = {};
};

struct Kludges {
  const char* text;
  std::string ctrl;
  std::size_t block;  // bytes of text before the first body byte
};

TEST(CtrlInfoCopy, MovesTheKludgeBlock) {
  const Kludges cases[] = {
      {"\x01MSGID: 1:100/2 1a2b3c4d\r\n\x01PID: x\rHello", "\x01MSGID: 1:100/2 1a2b3c4d\x01PID: x",
       34},
      {"AREA:FIDONEWS\r\x01MSGID: 1:100/2 1\rHi",
       "\x01"
       "AREA:FIDONEWS\x01MSGID: 1:100/2 1",
       32},
      {"area:fidonews\rHi", "", 0},
      {"Hello\r\x01PID: x\r", "", 0},
      {"\r\n\x8DHello", "", 3},
      {"", "", 0},
      {"\x01MSGID: a\r\x01\rBody", "\x01MSGID: a\x01", 12},
      {"\x01"
       "A\r\x01\r\x01"
       "B\rBody",
       "\x01"
       "A\x01\x01"
       "B",
       8},
      {"\x01"
       "A\x8D\x01"
       "B",
       "\x01"
       "A\x01"
       "B",
       5},
      {"\x01", "\x01", 1},  // one empty entry
  };
  for (const Kludges& c : cases) {
    const char* after = nullptr;
    word length = 1000;
    Owned buf(COPYTOCONTROLBUF(c.text, &after, &length));
    ASSERT_TRUE(buf) << c.text;
    EXPECT_EQ(Str(buf), c.ctrl) << c.text;
    EXPECT_EQ(after, c.text + c.block) << c.text;
    EXPECT_EQ(length, 1000 - c.block) << c.text;
  }
  Owned plain(COPYTOCONTROLBUF("\x01X\rBody", nullptr, nullptr));
  EXPECT_EQ(Str(plain), "\x01X");
}

TEST(CtrlInfoCopy, NoMemoryGivesNullAndChangesNothing) {
  const char text[] = "\x01X\rBody";
  const char* after = nullptr;
  word length = 50;
  purlex::faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(COPYTOCONTROLBUF(text, &after, &length), nullptr);
  purlex::faults::Reset();
  EXPECT_EQ(after, nullptr);
  EXPECT_EQ(length, 50);
}

TEST(CtrlInfoToken, FirstOccurrenceOnlyAtAnEntryStart) {
  const char ctrl[] = "\x01MSGID: 1:1/1 x\x01INTL 2:250/1 1:100/2\x01PID: y";
  EXPECT_EQ(Str(Owned(GETCTRLTOKEN(ctrl, "INTL"))), "INTL 2:250/1 1:100/2");
  EXPECT_EQ(Str(Owned(GETCTRLTOKEN(ctrl, "PID"))), "PID: y");
  const char hidden[] = "\x01MSGID: 1:1/1 INTL\x01INTL 2:250/1 1:100/2";
  EXPECT_EQ(GETCTRLTOKEN(hidden, "INTL"), nullptr);
  EXPECT_EQ(GETCTRLTOKEN("INTL 1:1/1 2:2/2", "INTL"), nullptr);
  EXPECT_EQ(GETCTRLTOKEN(nullptr, "INTL"), nullptr);
  EXPECT_EQ(GETCTRLTOKEN(ctrl, "TOPT"), nullptr);
  purlex::faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(GETCTRLTOKEN(ctrl, "PID"), nullptr);
  purlex::faults::Reset();
}

struct Convert {
  std::string ctrl;
  NETADDR orig, dest;  // before
  NETADDR want_orig, want_dest;
  std::string want_ctrl;
};

bool Same(const NETADDR& a, const NETADDR& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

TEST(CtrlInfoConvert, FoldsAddressLines) {
  const Convert cases[] = {
      {"\x01INTL 2:250/1 1:100/2\x01PID: x",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 0},
       {2, 250, 1, 0},
       "\x01PID: x"},
      {"\x01INTL 2:250/9 1:100/2\x01PID: x",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       "\x01INTL 2:250/9 1:100/2\x01PID: x"},
      {"\x01"
       "FMPT 7\x01TOPT 3",
       {1, 100, 2, 0},
       {1, 250, 1, 0},
       {1, 100, 2, 7},
       {1, 250, 1, 3},
       ""},
      // Points in the INTL line, then overridden by FMPT.
      {"\x01INTL 2:250/1.4 1:100/2.5\x01"
       "FMPT 9",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 9},
       {2, 250, 1, 4},
       ""},
      // Every INTL entry goes once one is accepted.
      {"\x01INTL 2:250/1 1:100/2\x01X\x01INTL 3:3/3 3:3/3",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 0},
       {2, 250, 1, 0},
       "\x01X"},
      // A second blank is skipped by the number conversion.
      {"\x01INTL 2:250/1  1:100/2",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 0},
       {2, 250, 1, 0},
       ""},
      // No origin at all: it keeps the header's and the line is accepted.
      {"\x01INTL 2:250/1", {0, 100, 2, 0}, {0, 250, 1, 0}, {0, 100, 2, 0}, {2, 250, 1, 0}, ""},
      // Entries no longer than their prefix are read as empty.
      {"\x01INTL", {5, 100, 2, 6}, {5, 250, 1, 6}, {5, 100, 2, 6}, {5, 250, 1, 6}, ""},
      {"\x01"
       "FMPT\x01TOPT",
       {5, 100, 2, 6},
       {5, 250, 1, 6},
       {5, 100, 2, 0},
       {5, 250, 1, 0},
       ""},
      {"\x01"
       "FMPT 70000",
       {0, 1, 1, 0},
       {0, 2, 2, 0},
       {0, 1, 1, 4464},
       {0, 2, 2, 0},
       ""},
      {"", {1, 2, 3, 4}, {5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}, ""},
      // Names that start no entry are no address lines, and a first
      // occurrence inside another entry hides a later real one.
      {"\x01MSGID: INTL FMPT TOPT\x01PID: x",
       {1, 2, 3, 4},
       {5, 6, 7, 8},
       {1, 2, 3, 4},
       {5, 6, 7, 8},
       "\x01MSGID: INTL FMPT TOPT\x01PID: x"},
      {"\x01MSGID: FMPT\x01"
       "FMPT 7\x01TOPT 3",
       {1, 2, 3, 4},
       {5, 6, 7, 8},
       {1, 2, 3, 4},
       {5, 6, 7, 3},
       "\x01MSGID: FMPT\x01"
       "FMPT 7"},
      {"INTL 2:250/1 1:100/2",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       "INTL 2:250/1 1:100/2"},
      // A taken INTL line that held the first FMPT uncovers the next.
      {"\x01INTL 2:250/1 1:100/2 FMPT\x01"
       "FMPT 7\x01MSGID: x",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 7},
       {2, 250, 1, 0},
       "\x01MSGID: x"},
      // Address lines anywhere among the others, each taken once.
      {"\x01MSGID: 1:1/1 x\x01TOPT 3\x01PID: y\x01INTL 2:250/1 1:100/2\x01"
       "FMPT 4\x01TOPT 9\x01TZUTC: 0100",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 4},
       {2, 250, 1, 3},
       "\x01MSGID: 1:1/1 x\x01PID: y\x01TZUTC: 0100"},
      // More address lines than the one pass keeps track of.
      {"\x01TOPT 1\x01TOPT 2\x01TOPT 3\x01TOPT 4\x01TOPT 5\x01TOPT 6\x01TOPT 7\x01"
       "FMPT 8\x01"
       "FMPT 9\x01X",
       {1, 2, 3, 4},
       {5, 6, 7, 8},
       {1, 2, 3, 8},
       {5, 6, 7, 1},
       "\x01X"},
      // The number of a point line ends with its entry.
      {"\x01TOPT\x01"
       "5\x01"
       "FMPT \x01"
       "9",
       {1, 2, 3, 4},
       {5, 6, 7, 8},
       {1, 2, 3, 0},
       {5, 6, 7, 0},
       "\x01"
       "5\x01"
       "9"},
      // An INTL line longer than any address needs.
      {"\x01INTL 2:250/1 1:100/2" + std::string(300, ' ') + "\x01X",
       {0, 100, 2, 0},
       {0, 250, 1, 0},
       {1, 100, 2, 0},
       {2, 250, 1, 0},
       "\x01X"},
  };
  for (const Convert& c : cases) {
    // An exact-size heap copy lets the sanitizer see any read past it.
    Owned ctrl(static_cast<char*>(std::malloc(c.ctrl.size() + 1)));
    std::memcpy(ctrl.get(), c.ctrl.c_str(), c.ctrl.size() + 1);
    NETADDR orig = c.orig, dest = c.dest;
    CONVERTCONTROLINFO(ctrl.get(), &orig, &dest);
    EXPECT_TRUE(Same(orig, c.want_orig)) << c.ctrl << " orig " << orig.zone << ":" << orig.net
                                         << "/" << orig.node << "." << orig.point;
    EXPECT_TRUE(Same(dest, c.want_dest)) << c.ctrl << " dest " << dest.zone << ":" << dest.net
                                         << "/" << dest.node << "." << dest.point;
    EXPECT_EQ(std::string(ctrl.get()), c.want_ctrl) << c.ctrl;
    // The search by name, which the one pass stands for, agrees.
    std::memcpy(ctrl.get(), c.ctrl.c_str(), c.ctrl.size() + 1);
    orig = c.orig;
    dest = c.dest;
    purlex::ConvertControlByName(ctrl.get(), &orig, &dest);
    EXPECT_TRUE(Same(orig, c.want_orig) && Same(dest, c.want_dest)) << c.ctrl << " by name";
    EXPECT_EQ(std::string(ctrl.get()), c.want_ctrl) << c.ctrl << " by name";
  }
}

TEST(CtrlInfoConvert, NoMemoryForALongLineLeavesItAlone) {
  const std::string line = "\x01INTL 2:250/1 1:100/2" + std::string(300, ' ');
  std::string ctrl = line +
                     "\x01"
                     "FMPT 4";
  NETADDR orig{0, 100, 2, 0}, dest{0, 250, 1, 0};
  purlex::faults::Arm(Call::kAlloc, 1);
  CONVERTCONTROLINFO(ctrl.data(), &orig, &dest);
  purlex::faults::Reset();
  EXPECT_EQ(ctrl.c_str(), line) << "the INTL line stays; the FMPT line is applied";
  EXPECT_TRUE(Same(orig, {0, 100, 2, 4}));
  EXPECT_TRUE(Same(dest, {0, 250, 1, 0}));
}

TEST(CtrlInfoToKludges, BuildsKludgeLines) {
  const struct {
    std::string ctrl, text;
  } cases[] = {
      {"\x01"
       "AREA:FIDONEWS\x01MSGID: 1:100/2 1",
       "AREA:FIDONEWS\r\x01MSGID: 1:100/2 1\r"},
      // An empty entry is a line too, the last one included.
      {"\x01"
       "A\x01",
       "\x01"
       "A\r\x01\r"},
      {"\x01"
       "A\x01\x01"
       "B",
       "\x01"
       "A\r\x01\r\x01"
       "B\r"},
      {"", ""},
      {"no separator", ""},
      {"\x01", "\x01\r"},
  };
  for (const auto& c : cases) {
    Owned out(CVTCTRLTOKLUDGE(c.ctrl.c_str()));
    EXPECT_EQ(Str(out), c.text) << c.ctrl;
  }
  purlex::faults::Arm(Call::kAlloc, 1);
  EXPECT_EQ(CVTCTRLTOKLUDGE("\x01X"), nullptr);
  purlex::faults::Reset();
}

TEST(CtrlInfoToKludges, RoundTripsThroughCopy) {
  const char text[] = "AREA:NET\r\x01MSGID: 1:1/1 2\r\x01PID: z\rBody";
  Owned ctrl(COPYTOCONTROLBUF(text, nullptr, nullptr));
  Owned back(CVTCTRLTOKLUDGE(ctrl.get()));
  EXPECT_EQ(Str(back), "AREA:NET\r\x01MSGID: 1:1/1 2\r\x01PID: z\r");
}

// Every kludge line, empty ones included, comes back wherever it stood.
TEST(CtrlInfoToKludges, EmptyLinesSurviveTheRoundTrip) {
  for (const char* block : {"\x01\r\x01"
                            "EMPTYNEXT:\r\x01\r",
                            "\x01\r", "\x01\r\x01\r", "\x01X\r\x01\r\x01\r"}) {
    const std::string text = std::string(block) + "Body";
    Owned ctrl(COPYTOCONTROLBUF(text.c_str(), nullptr, nullptr));
    Owned back(CVTCTRLTOKLUDGE(ctrl.get()));
    EXPECT_EQ(Str(back), block);
  }
  Owned ctrl(
      COPYTOCONTROLBUF("\x01\r\x01"
                       "EMPTYNEXT:\r\x01\rBody",
                       nullptr, nullptr));
  EXPECT_EQ(Str(ctrl),
            "\x01\x01"
            "EMPTYNEXT:\x01");
}

TEST(CtrlInfoRemove, CutsEveryEntryBeginningWithToken) {
  Ctrl c("\x01INTL a\x01PID: x\x01INTLX\x01MSGID: INTL\x01INTL");
  REMOVEFROMCTRL(c.buf, "INTL");
  EXPECT_STREQ(c.buf, "\x01PID: x\x01MSGID: INTL");
  REMOVEFROMCTRL(c.buf, "NOPE");
  EXPECT_STREQ(c.buf, "\x01PID: x\x01MSGID: INTL");
  REMOVEFROMCTRL(c.buf, "");
  EXPECT_STREQ(c.buf, "");
  REMOVEFROMCTRL(nullptr, "X");

  Ctrl kept("\x01PID: x");
  purlex::faults::Arm(Call::kAlloc, 1);
  REMOVEFROMCTRL(kept.buf, "PID");
  purlex::faults::Reset();
  EXPECT_STREQ(kept.buf, "\x01PID: x");
}

TEST(CtrlInfoMisc, CountsSeparatorsAndStripsControlBytes) {
  EXPECT_EQ(NUMKLUDGES("\x01"
                       "A\x01\x01"
                       "B"),
            3);
  EXPECT_EQ(NUMKLUDGES(""), 0);
  EXPECT_EQ(NUMKLUDGES(nullptr), 0);
  char name[] = "Jo\tS\x01mith \xE9\x7F\x1F";
  EXPECT_EQ(StripNasties(name), name);
  EXPECT_STREQ(name, "Jo S mith \xE9\x7F ");
  EXPECT_EQ(StripNasties(nullptr), nullptr);
}

// The drivers' field cleaning works a block at a time: at every place of
// the first NUL, the bytes before it and only those must come out as
// StripNasties makes them, in fields of both sizes.
template <std::size_t N>
void CheckBlankControls() {
  for (std::size_t nul = 0; nul < N; ++nul) {
    byte field[N];
    for (std::size_t i = 0; i < N; ++i)
      field[i] = static_cast<byte>(i % 5 == 0 ? 1 + i % 31 : i % 7 == 0 ? 0x7F + i : 'a' + i % 26);
    field[nul] = 0;
    byte want[N];
    std::memcpy(want, field, N);
    StripNasties(reinterpret_cast<char*>(want));
    purlex::BlankControls(field);
    EXPECT_EQ(std::memcmp(field, want, N), 0) << N << "-byte field, first NUL at " << nul;
  }
}

TEST(StripNasties, FieldsAreBlankedAsByteByByte) {
  CheckBlankControls<XMSG_FROM_SIZE>();
  CheckBlankControls<XMSG_SUBJ_SIZE>();
}

}  // namespace
