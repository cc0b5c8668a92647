// Damaged message files in a *.MSG area, as they arrive from the network:
// short headers, names without their NUL, kludge blocks without line ends,
// odd and huge numbers in file names.  The library must not crash, hang
// or read outside a buffer, must keep the files it does not change as
// they were, and must keep what it reports as written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "tests/testlib/reliability_support.h"

namespace purlex::reliability {
namespace {

// A 190-byte stored-message header; every text field filled as given,
// without a NUL when the text fills it.
std::string Header(const std::string& from, const std::string& to, const std::string& subj,
                   const std::string& date, std::uint16_t attr) {
  std::string h(190, '\0');
  auto put = [&h](std::size_t at, std::size_t size, const std::string& v) {
    std::memcpy(&h[at], v.data(), std::min(size, v.size()));
  };
  put(0, 36, from);
  put(36, 36, to);
  put(72, 72, subj);
  put(144, 20, date);
  h[166] = 20;                      // destNode
  h[168] = 10;                      // origNode
  h[172] = static_cast<char>(250);  // origNet
  h[174] = static_cast<char>(250);  // destNet
  h[186] = static_cast<char>(attr & 0xFF);
  h[187] = static_cast<char>(attr >> 8);
  return h;
}

std::string Plain(const std::string& subj, const std::string& body, std::uint16_t attr = 0) {
  return Header("Sender", "Reader", subj, "13 Jan 88  02:40:30", attr) + body;
}

const std::string kFull(200, 'A');  // longer than any field

struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // besides the good ones
};

class SdmDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    StartLibrary();
    area_ = dir_ / "area";
    mkdir(area_.c_str(), 0777);
  }

  // Writes the good letters (2.msg, 3.msg, one of them to be zapped) and
  // the damaged files.
  void Fill(const Case& c) {
    for (const std::string& name : ListDir(area_)) RemoveTree(area_ + "/" + name);
    good_ = {
        {"2.msg", Plain("good 2", "Body two\r")},
        {"3.msg", Plain("good 3", "\x01MSGID: 1:2/3 4\rZap me\r", ATTR_PRIVATE | ATTR_RECEIVED)}};
    for (const auto& [name, bytes] : good_) WriteFile(area_ + "/" + name, bytes);
    for (const auto& [name, bytes] : c.files) {
      if (name.back() == '/')
        mkdir((area_ + "/" + name).c_str(), 0777);
      else
        WriteFile(area_ + "/" + name, bytes);
    }
  }

  // The program's scan and kills, a new letter, then the same without the
  // lock after a kill of the damaged message.  Returns the letters posted.
  std::vector<Letter> Exercise() {
    std::vector<Letter> posted;
    for (int round = 0; round < 2; ++round) {
      MSG* area = MSGOPENAREA(area_.c_str(), AREAMODE_EXISTING, AREA_SDM);
      EXPECT_NE(area, nullptr) << MSGERRTEXT(msgbaseerr);
      if (!area) return posted;
      if (round == 0) {
        EXPECT_EQ(area->api->Lock(area), 0);
      }
      for (const Seen& s : ReadAll(area, 70000)) {
        const dword zap = ATTR_PRIVATE | ATTR_RECEIVED;
        if (s.ok && (s.attr & zap) == zap) area->api->KillMsg(area, s.number);
      }
      if (round == 1) area->api->KillMsg(area, 5);  // the damaged file, if listed
      const Letter l = MakeLetter(100 + round);
      if (Post(area, l) == 0) posted.push_back(l);
      area->api->GetHighWater(area);
      if (area->api->CloseArea(area) != 0) {
        EXPECT_EQ(MSGDISCARDAREA(area), 0);
      }
    }
    return posted;
  }

  TempDir dir_;
  std::string area_;
  std::map<std::string, std::string> good_;
};

TEST_F(SdmDamage, EveryDamagedFileIsMetSafely) {
  const std::string k = "\x01";
  const std::vector<Case> cases = {
      {"header cut short", {{"5.msg", Plain("short", "").substr(0, 100)}}},
      {"header and nothing else", {{"5.msg", Plain("bare", "")}}},
      {"names and date without their NUL",
       {{"5.msg", Header(kFull, kFull, kFull, kFull, 0) + "text\r"}}},
      {"date text of garbage",
       {{"5.msg", Header("a", "b", "c", "99 Foo 99999 99:99:99Z", 0) + "x"}}},
      {"kludge block without a line end", {{"5.msg", Plain("kl", k + std::string(5000, 'K'))}}},
      {"kludge block of separators only", {{"5.msg", Plain("sep", std::string(3000, '\x01'))}}},
      {"kludge lines cut to their keyword",
       {{"5.msg", Plain("kw", k + "INTL\r" + k + "FMPT\r" + k + "TOPT\rtext\r")}}},
      {"kludge addresses of garbage",
       {{"5.msg", Plain("ad", k + "INTL 99999999999:x/ 1:2\r" + k + "FMPT -99999999999\r" + k +
                                  "TOPT 65536\rtext\r")}}},
      {"area line without a line end", {{"5.msg", Plain("ar", "AREA:" + std::string(4000, 'Z'))}}},
      {"line ends only", {{"5.msg", Plain("le", std::string(2000, '\r') + "\n\x8d")}}},
      {"body with NULs", {{"5.msg", Plain("nul", std::string("a\0b\0\x01\0c", 7))}}},
      {"huge number in a name", {{"99999999999.msg", Plain("huge", "h\r")}}},
      {"number that wraps to zero", {{"65536.msg", Plain("wrap0", "w\r")}}},
      {"number that wraps onto another", {{"65538.msg", Plain("wrap2", "w\r")}}},
      {"number above 32767", {{"40000.msg", Plain("high", "h\r")}}},
      {"signed and padded names",
       {{"-5.msg", Plain("neg", "n\r")}, {" 7.msg", Plain("pad", "p\r")}}},
      {"names that are not numbers",
       {{"readme.msg", Plain("doc", "d\r")}, {"12abc.msg", Plain("mixed", "m\r")}}},
      {"name in upper case", {{"12.MSG", Plain("upper", "u\r")}}},
      {"directory with a message name", {{"9.msg/", ""}}},
      {"message 1 that is not a mark", {{"1.msg", Plain("one", "o\r")}}},
      {"mark message cut short",
       {{"1.msg", Header("-=|\xffZavaruDuvo\xff|=-", "x", "High wadda' mark", "", 0)}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(c);
    std::vector<Seen> before;
    ASSERT_TRUE(Snapshot(area_, AREA_SDM, &before)) << MSGERRTEXT(msgbaseerr);
    std::vector<Letter> posted;
    {
      HangGuard guard(60);
      posted = Exercise();
      CheckArea(area_, AREA_SDM);
    }
    // The good letter that is not zapped keeps its file byte for byte.
    EXPECT_EQ(ReadFile(area_ + "/2.msg"), good_["2.msg"]);
    // (Its number may be given again to a new letter.)
    EXPECT_NE(ReadFile(area_ + "/3.msg"), good_["3.msg"]) << "the zapped letter is still there";
    std::vector<Seen> after;
    ASSERT_TRUE(Snapshot(area_, AREA_SDM, &after));
    for (const Letter& l : posted) {
      bool found = false;
      for (const Seen& s : after) found = found || Intact(s, l);
      EXPECT_TRUE(found) << "letter " << l.tag << " was posted but is lost";
    }
  }
}

}  // namespace
}  // namespace purlex::reliability
