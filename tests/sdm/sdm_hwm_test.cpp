// The high-water mark kept in message 1 of a *.MSG area.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/faults.h"
#include "tests/testlib/sdm_fixture.h"

namespace {

using purlex::faults::Arm;
using purlex::faults::Call;
using purlex::faults::Count;
using purlex::testing::SdmAreaTest;
using purlex::testing::SdmFields;
using purlex::testing::U16At;

// 18 bytes, used as both sender and recipient; the byte comparison below relies on that length.
const char kMarkUser[] =
    "-=|\xff"
    "ZavaruDuvo\xff|=-";

// The mark travels in the reply_to field, the word at offset 184 of the file. Being 16 bits wide,
// it can hold any message number.
SdmFields Mark(word mark) {
  SdmFields f;
  f.from = f.to = kMarkUser;
  f.subject = "High wadda' mark";
  f.reply_to = mark;
  f.attr = 0x010D;
  return f;
}

using SdmHighWater = SdmAreaTest;

// Which message 1 is the mark: ours, other tossers' (empty text and their
// subject), and in an echo area any.  The mark is read from each one.
TEST_F(SdmHighWater, MarkMessagesOfEveryKindAreRecognised) {
  // Another program's mark has ordinary names, so only its subject together with an empty text
  // gives it away.
  SdmFields foreign;
  foreign.from = "CrashMail II";
  foreign.to = "All";
  foreign.subject = "HighWater mark";
  foreign.attr = 0x0009;
  foreign.reply_to = 42;
  SdmFields lower = foreign;
  lower.subject = "highwater MARK";
  SdmFields ordinary;
  ordinary.reply_to = 42;
  // mark_number is the message holding the mark, or 0 for none; mark is the value GetHighWater
  // should then give.
  struct Case {
    const char* what;
    SdmFields fields;
    std::string body;
    word type;
    dword mark_number;
    dword mark;
  } cases[] = {
      {"ours", Mark(42), "text", AREA_SDM, 1, 42},
      {"a tosser's", foreign, std::string(1, '\0'), AREA_SDM, 1, 42},
      {"a tosser's, no body", foreign, "", AREA_SDM, 1, 42},
      {"subject in any case", lower, std::string("\r\0", 2), AREA_SDM, 1, 42},
      {"that subject over mail", foreign, "Hello\r", AREA_SDM, 0, 0},
      {"ordinary mail", ordinary, "Hello\r", AREA_SDM, 0, 0},
      {"ordinary, echo area", ordinary, "Hello\r", AREA_SDM | AREA_ECHO, 1, 42},
  };
  for (const Case& c : cases) {
    Put("1.msg", c.fields, c.body);
    Put("5.msg");
    // The area is opened anew for each case because a handle keeps the mark it has read.
    MSG* a = Open(c.type);
    ASSERT_NE(a, nullptr);
    // Looking at message 1 must not move the caller's position, hence a current message other than
    // 1.
    a->cur_msg = 5;
    msgbaseerr = ERR_BAD_FILE;
    EXPECT_EQ(MSGMARKNUMBER(a), c.mark_number) << c.what;
    EXPECT_EQ(msgbaseerr, ERR_NONE) << c.what;
    EXPECT_EQ(a->cur_msg, 5u) << c.what;
    EXPECT_EQ(a->api->GetHighWater(a), c.mark) << c.what;
    Close(a);
  }
  // A message 1 that cannot be read is not taken for mail or for the mark.
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // 0 is also the answer when there is no mark, so a caller has to look at msgbaseerr to tell a
  // failure from that: ERR_ACCESS for a refused open, ERR_BAD_FILE for a failed read.
  Arm(Call::kOpen, 1, purlex::faults::Mode::kFail, EACCES);
  EXPECT_EQ(MSGMARKNUMBER(a), 0u);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  Arm(Call::kRead, 1);
  EXPECT_EQ(MSGMARKNUMBER(a), 0u);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
  Close(a);
  ASSERT_EQ(unlink(PathOf("1.msg").c_str()), 0);
  // Even in an echo area, where any message 1 counts, there has to be one.
  for (word type : {AREA_SDM, AREA_SDM | AREA_ECHO}) {
    MSG* a = Open(type);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(MSGMARKNUMBER(a), 0u) << "no message 1";
    Close(a);
  }
  EXPECT_EQ(MSGMARKNUMBER(nullptr), 0u);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
}

TEST_F(SdmHighWater, TheMarkMessageByteForByte) {
  MSG* a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  // Nothing is on disk yet; the close writes the message.
  EXPECT_EQ(a->api->SetHighWater(a, 300), 0);
  Close(a);

  const std::string file = Get("1.msg");
  // 190 bytes of header, 176 of text and a closing NUL.
  ASSERT_EQ(file.size(), 367u);
  std::string head(190, '\0');
  head.replace(0, 18, kMarkUser);
  head.replace(36, 18, kMarkUser);
  head.replace(72, 16, "High wadda' mark");
  // The date text and the two stamps are the time of writing.
  head.replace(144, 20, file.substr(144, 20));
  // The time-dependent bytes are copied from the file itself so that the rest can be compared
  // exactly; they are checked on their own below.
  head.replace(176, 8, file.substr(176, 8));
  // 300 is 0x012C, stored low byte first.
  head[184] = 0x2C;  // replyTo 300
  head[185] = 0x01;
  head[186] = 0x0D;  // private, received, sent, local
  head[187] = 0x01;
  EXPECT_EQ(file.substr(0, 190), head);
  EXPECT_EQ(file.substr(176, 4), file.substr(180, 4)) << "written and arrived alike";
  const word date = U16At(file, 176), time = U16At(file, 178);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[32];
  // Rebuilds the text from the stamp: the month is in bits 5 to 8 and counts from 1, the year
  // counts from 1980 and the seconds are doubled. A year field of 45 prints as (45 + 80) % 100 =
  // 25.
  std::snprintf(text, sizeof text, "%02d %s %02d  %02d:%02d:%02d", date & 31,
                kMonths[((date >> 5) & 15) - 1], ((date >> 9) + 80) % 100, time >> 11,
                (time >> 5) & 63, (time & 31) * 2);
  EXPECT_EQ(file.substr(144, 20), std::string(text) + '\0');
  EXPECT_GE(date >> 9, 45) << "a stamp of this century";

  std::string body =
      "NOECHO\r\rPlease ignore.  This message is only used by the ZavaruDuvo system "
      "to store\rthe high water mark for each conference area.";
  body += std::string(27, '\r') + "(Quimb was here!)\r\r\r";
  ASSERT_EQ(body.size(), 176u);
  EXPECT_EQ(file.substr(190), body + '\0');

  a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  // A new handle has no mark in memory, so 300 has to come from the file.
  EXPECT_EQ(a->api->GetHighWater(a), 300u);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  // The mark occupies number 1, so the first mail in the area becomes 2.
  EXPECT_EQ(a->cur_msg, 2u);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
}

TEST_F(SdmHighWater, WithoutMessageOneTheMarkIsZeroAndLookedForAgain) {
  Put("2.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Asked twice because a 0 for want of message 1 must not be remembered; the message may still
  // appear while the area is open.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(a->api->GetHighWater(a), 0u);
    EXPECT_EQ(a->high_water, 0xFFFFFFFFu) << "not settled";
  }
  // Creating number 1 puts it on this handle's list. The file is then replaced with a mark, which
  // the next call must find without reopening the area.
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 1);  // lists 1
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Put("1.msg", Mark(9));
  EXPECT_EQ(a->api->GetHighWater(a), 9u);
  Close(a);
}

TEST_F(SdmHighWater, AnOrdinaryMessageOneGivesZeroOnce) {
  Put("1.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  // Restarts the call counts, so the count below covers only the second lookup. Unlike a missing
  // message 1, an ordinary one settles the answer for this handle.
  purlex::faults::Reset();
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  EXPECT_EQ(Count(Call::kOpen), 0u) << "not looked at again";
  const std::string before = Get("1.msg");
  Close(a);
  EXPECT_EQ(Get("1.msg"), before);
}

// The mark is written as message 1: never over mail.  A pending mark
// keeps number 1 free for itself.
TEST_F(SdmHighWater, TheMarkNeverOverwritesMail) {
  Put("1.msg", SdmFields{}, "mail\r");
  const std::string mail = Get("1.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // The refusal comes when the mark is set, not at the close, and the refused 5 is not kept: the
  // mark still reads 0 and the close leaves the mail alone.
  EXPECT_EQ(a->api->SetHighWater(a, 5), -1);
  EXPECT_EQ(msgbaseerr, ERR_ACCESS);
  EXPECT_EQ(a->api->GetHighWater(a), 0u);
  Close(a);
  EXPECT_EQ(Get("1.msg"), mail);

  ASSERT_EQ(unlink(PathOf("1.msg").c_str()), 0);
  a = Open();
  ASSERT_NE(a, nullptr);
  // With no message 1 the mark is accepted and waits in the handle. A new message must then skip
  // number 1 although no such file exists yet, or the close would have to overwrite it.
  EXPECT_EQ(a->api->SetHighWater(a, 5), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_CREATE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->cur_msg, 2u) << "1 is the mark's";
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
  EXPECT_EQ(U16At(Get("1.msg"), 184), 5);
}

TEST_F(SdmHighWater, SettingTheSameMarkWritesNothing) {
  // The 9-byte text makes a file of 199 bytes, where a rewritten mark would have 367, so the size
  // tells whether the close wrote anything.
  Put("1.msg", Mark(7), std::string("old text\0", 9));
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->GetHighWater(a), 7u);
  // The planted error surviving shows that setting an unchanged mark returns without clearing
  // msgbaseerr.
  msgbaseerr = ERR_BAD_FILE;
  EXPECT_EQ(a->api->SetHighWater(a, 7), 0);
  EXPECT_EQ(msgbaseerr, ERR_BAD_FILE) << "left alone";
  Close(a);
  EXPECT_EQ(Get("1.msg").size(), 199u);
  MSG bogus;
  std::memset(&bogus, 0, sizeof bogus);
  MSG* b = Open();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->api->SetHighWater(&bogus, 1), -1);
  // A failure gives all ones, because 0 is a valid mark.
  EXPECT_EQ(b->api->GetHighWater(&bogus), 0xFFFFFFFFu);
  EXPECT_EQ(msgbaseerr, ERR_BAD_HANDLE);
  Close(b);
}

TEST_F(SdmHighWater, KillsAtOrBelowTheMarkLowerIt) {
  Put("1.msg", Mark(7));
  Put("5.msg");
  Put("9.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  // Opening 5 makes it the current message, which the later lookup of the mark must leave in
  // place.
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 5);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  // 9 is above the mark of 7 and leaves it alone. Killing 5 lowers it to 4, the number just below
  // the killed one.
  EXPECT_EQ(a->api->KillMsg(a, 9), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 7u);
  EXPECT_EQ(a->cur_msg, 5u) << "reading the mark leaves the current message";
  EXPECT_EQ(a->api->KillMsg(a, 5), 0);
  EXPECT_EQ(a->api->GetHighWater(a), 4u);
  Close(a);
  EXPECT_EQ(U16At(Get("1.msg"), 184), 4);
  // The stored mark had no text; lowering it made the close write the complete message, not just
  // the changed word.
  EXPECT_EQ(Get("1.msg").size(), 367u);
}

TEST_F(SdmHighWater, CloseWritesTheMarkEvenWhileItRefuses) {
  Put("3.msg");
  MSG* a = Open();
  ASSERT_NE(a, nullptr);
  a->cur_msg = 3;
  EXPECT_EQ(a->api->SetHighWater(a, 2), 0);
  MSGH* m = a->api->OpenMsg(a, MSGMODE_READ, 3);
  ASSERT_NE(m, nullptr);
  // The mark is written before the check for open messages refuses the close, so it is on disk
  // although the call returns -1.
  EXPECT_EQ(a->api->CloseArea(a), -1);
  EXPECT_EQ(msgbaseerr, ERR_STILL_OPEN);
  EXPECT_EQ(U16At(Get("1.msg"), 184), 2);
  // Writing message 1 is internal work and must not become the caller's position.
  EXPECT_EQ(a->cur_msg, 3u);
  EXPECT_EQ(a->api->CloseMsg(m), 0);
  Close(a);
}

// The old mark stays until the new one is written whole, and a close
// that could not write it says so and keeps the area open.
TEST_F(SdmHighWater, AMarkThatCannotBeWrittenFailsTheClose) {
  // The same length as the text the close writes, so old and new files are both 367 bytes and a
  // cut would show in the size.
  const std::string old_text = std::string(176, 'o') + '\0';
  Put("1.msg", Mark(7), old_text);
  const std::string old = Get("1.msg");
  MSG* a = Open(AREA_SDM | AREA_ECHO);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->api->SetHighWater(a, 5), 0);
  // The open and the write fail in turn. Either way the old file must be intact byte for byte, so
  // it may not be emptied before the new data is in.
  for (Call call : {Call::kOpen, Call::kWrite}) {
    Arm(call, 1);
    EXPECT_EQ(a->api->CloseArea(a), -1) << static_cast<int>(call);
    EXPECT_EQ(msgbaseerr, ERR_BAD_FILE);
    purlex::faults::Reset();
    EXPECT_EQ(a->id, AREA_HANDLE_ID) << "still open";
    EXPECT_EQ(Get("1.msg"), old) << "not cut";
  }
  // Here part of the data does reach the file. Names and subject are the same in both marks, so
  // the word at 184 is what tells the old one from the new.
  Arm(Call::kWrite, 1, purlex::faults::Mode::kShort);
  EXPECT_EQ(a->api->CloseArea(a), -1);
  purlex::faults::Reset();
  const std::string torn = Get("1.msg");
  EXPECT_EQ(torn.size(), old.size());
  EXPECT_EQ(torn.substr(0, 144), old.substr(0, 144)) << "names and subject as before";
  EXPECT_EQ(U16At(torn, 184), 7) << "the old mark";
  // The pending 5 has survived three failed closes, and this one writes it.
  Close(a);
  EXPECT_EQ(Get("1.msg").size(), 367u);
  EXPECT_EQ(U16At(Get("1.msg"), 184), 5);

  // Without a message 1 nothing is left behind either.
  purlex::testing::TempDir d;
  MSG* b = MSGOPENAREA(d.path().c_str(), AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->api->SetHighWater(b, 5), 0);
  // The failed open must not leave an empty 1.msg, which would look like a message still being
  // written.
  Arm(Call::kOpen, 1);
  EXPECT_EQ(b->api->CloseArea(b), -1);
  purlex::faults::Reset();
  EXPECT_NE(access((d / "1.msg").c_str(), F_OK), 0);
  // The handle is still valid and still holds the mark, so simply closing again completes the job.
  EXPECT_EQ(b->api->CloseArea(b), 0);
  EXPECT_EQ(purlex::testing::ReadFile(d / "1.msg").size(), 367u);
}

}  // namespace
