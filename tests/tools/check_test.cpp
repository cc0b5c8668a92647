// The area check finds each kind of damage it claims to find, on small
// areas damaged by hand, and passes every area the library leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/faults.h"
#include "tests/testlib/app_run.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::IsValidJson;
using purlex::testing::Lines;
using purlex::testing::Msgarea;
using purlex::testing::PatchFile;
namespace base = purlex::testing::layout::quimb_base;
using purlex::testing::PatchU16;
using purlex::testing::PatchU32;
using purlex::testing::RawU32;
using purlex::testing::ReadFile;
using purlex::testing::RunProgram;
using purlex::testing::RunResult;
using purlex::testing::SnapshotFiles;
using purlex::testing::TempDir;
using purlex::testing::WriteFile;

// Every problem MSGCHECKAREA reports, as "where: problem"; "ERROR" when
// the area cannot be examined.
std::vector<std::string> Problems(const std::string& path, word type) {
  std::vector<std::string> found;
  // The lambda captures nothing, so that it can serve as a plain function pointer; the vector
  // reaches it through ctx. Both texts are copied into one string at once.
  const MSGCHECKREPORT collect = [](void* ctx, const char* where, const char* problem) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(std::string(where) + ": " + problem);
  };
  const sdword n = MSGCHECKAREA(path.c_str(), type, collect, &found);
  // A failed check drops whatever was collected before the failure, so a test that expects no
  // problems sees "ERROR" and fails.
  if (n < 0) return {"ERROR"};
  // The count returned must agree with the number of calls made to the reporter.
  EXPECT_EQ(static_cast<std::size_t>(n), found.size());
  return found;
}

// Gives an empty string for no problems, so a test can compare with "" and a failure prints every
// line found.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// The place must match in full up to the colon, while the problem may be any part of the rest.
// "frame at 25" is thus not taken for "frame at 256", and one matching line is enough whatever
// else was reported.
bool Reported(const std::vector<std::string>& found, const std::string& where,
              const std::string& problem) {
  for (const auto& f : found)
    if (f.starts_with(where + ": ") && f.find(problem) != std::string::npos) return true;
  return false;
}

// ---- Quimb -------------------------------------------------------------

// Four messages posted, the second killed: the message chain holds the
// frames f[0], f[2], f[3] and the free chain f[1], in file order.
struct QuimbFixture {
  // Declared first because path is built from it, and sqd and sqi from path.
  TempDir dir;
  std::string path = dir / "base";
  std::string sqd = path + ".sqd", sqi = path + ".sqi";
  std::uint32_t f[4] = {};

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  QuimbFixture() {
    EXPECT_EQ(Msgarea({"create", path, "quimb"}).status, 0);
    for (const char* to : {"Alice", "Bob", "Carol", "Dave"})
      EXPECT_EQ(
          Msgarea({"post", path, "quimb", "--to", to, "--text", std::string("hi ") + to}).status,
          0);
    EXPECT_EQ(Msgarea({"kill", path, "quimb", "2"}).status, 0);
    const std::string data = ReadFile(sqd);
    // Walks the frames by their sizes and not by their links, so the killed frame gets its place
    // in f too. The first starts after the 256-byte base header, and each takes 28 bytes of header
    // plus its data_size. With a data_size of 100 in the first frame, the second would be at 256 +
    // 28 + 100 = 384.
    std::uint32_t at = 256;
    for (auto& frame : f) {
      frame = at;
      at += 28 + RawU32(data, at + 12);
    }
  }
  static constexpr std::size_t kNext = purlex::testing::layout::quimb_frame::kNext,
                               kPrev = purlex::testing::layout::quimb_frame::kPrev,
                               kDataSize = purlex::testing::layout::quimb_frame::kDataSize,
                               kKind = purlex::testing::layout::quimb_frame::kKind;
};

// A hand-made damage, and the report it must bring.
template <class Fixture>
struct Damage {
  const char* name;
  // A plain function pointer, so the table's lambdas must not capture; all they change is reached
  // through the fixture.
  void (*damage)(Fixture&);
  // Compared in full with the place reported, while problem need only be a part of the message.
  const char* where;
  const char* problem;
};

// In a Quimb damage's texts F0..F3 stand for the frames' offsets.
std::string Expand(const std::string& text, const QuimbFixture& q) {
  // The offsets depend on the data sizes, so the table cannot hold them as numbers. With f[0] at
  // 256, "frame at F0" becomes "frame at 256". An F without a digit from 0 to 3 behind it is
  // copied as it is.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'F' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3')
      out += std::to_string(q.f[text[++i] - '0']);
    else
      out += text[i];
  }
  return out;
}

// An index entry has 12 bytes: frame offset, uid and hash, four bytes each. Entry 1 therefore has
// its offset at 12, its uid at 16 and its hash at 20; 28 is the uid of entry 2, and 36 is the
// first slot past the three messages. Cutting the index to 24 bytes leaves two entries, and 40
// bytes are three entries and a ragged end of 4. Entries count from 0 but messages from 1, hence
// "index entry 1 (message 2)". The value 12345 is 3039 in hex, as the report prints it.
const Damage<QuimbFixture> kQuimbDamage[] = {
    {"counts differ", [](QuimbFixture& q) { PatchU32(q.sqd, base::kTopMsgn, 7); }, "base header",
     "msg_count 3 and top_msgn 7 differ"},
    {"header size", [](QuimbFixture& q) { PatchU16(q.sqd, base::kHeaderSize, 200); }, "base header",
     "header_size is 200"},
    {"frame header size", [](QuimbFixture& q) { PatchU16(q.sqd, base::kFrameHeaderSize, 32); },
     "base header", "frame_header_size is 32"},
    {"only one free end", [](QuimbFixture& q) { PatchU32(q.sqd, base::kFreeTail, 0); },
     "base header", "only one of them is 0"},
    {"mark beyond uids", [](QuimbFixture& q) { PatchU32(q.sqd, base::kHwmUid, 99); }, "base header",
     "hwm_uid 99 is not below next_uid 5"},
    {"data file short",
     [](QuimbFixture& q) {
       // Only the file shrinks; file_end in the base header keeps its value and now points past
       // the data.
       std::filesystem::resize_file(q.sqd, std::filesystem::file_size(q.sqd) - 10);
     },
     "data file", "before file_end"},
    {"no base header", [](QuimbFixture& q) { std::filesystem::resize_file(q.sqd, 100); },
     "base header", "less than the 256-byte header"},
    {"signature", [](QuimbFixture& q) { PatchU32(q.sqd, q.f[2], 0x12345678); }, "frame at F2",
     "no frame signature"},
    {"size past file_end",
     [](QuimbFixture& q) { PatchU32(q.sqd, q.f[3] + QuimbFixture::kDataSize, 100000); },
     "frame at F3", "runs past file_end"},
    {"used beyond data", [](QuimbFixture& q) { PatchU32(q.sqd, q.f[2] + 16, 100000); },
     "frame at F2", "exceeds data_size"},
    {"loop", [](QuimbFixture& q) { PatchU32(q.sqd, q.f[3] + QuimbFixture::kNext, q.f[0]); },
     "frame at F3", "leads back into the message chain (a loop)"},
    {"back link", [](QuimbFixture& q) { PatchU32(q.sqd, q.f[2] + QuimbFixture::kPrev, q.f[3]); },
     "frame at F2", "prev_ofs is F3, but the frame before it on the message chain is F0"},
    {"link into a frame",
     [](QuimbFixture& q) { PatchU32(q.sqd, q.f[0] + QuimbFixture::kNext, q.f[0] + 4); },
     "frame at F0", "is not a frame"},
    {"head nowhere", [](QuimbFixture& q) { PatchU32(q.sqd, base::kMsgHead, 1u << 30); },
     "message chain", "its head 1073741824 is not a frame"},
    {"tail", [](QuimbFixture& q) { PatchU32(q.sqd, base::kMsgTail, q.f[2]); }, "message chain",
     "ends at F3, but its tail in the base header is F2"},
    {"kind unknown", [](QuimbFixture& q) { PatchU16(q.sqd, q.f[2] + QuimbFixture::kKind, 7); },
     "frame at F2", "frame_kind 7 is neither"},
    {"free frame marked message",
     [](QuimbFixture& q) { PatchU16(q.sqd, q.f[1] + QuimbFixture::kKind, 0); }, "frame at F1",
     "is on the free chain but has frame_kind 0 (message)"},
    {"lost frame",
     [](QuimbFixture& q) {
       // Both ends are cleared together, since a single zero is a different fault with its own
       // case above. F1 keeps its free mark, but nothing leads to it any more.
       PatchU32(q.sqd, base::kFreeHead, 0);
       PatchU32(q.sqd, base::kFreeTail, 0);
     },
     "frame at F1", "is on neither chain"},
    {"on both chains",
     [](QuimbFixture& q) {
       // F3 is the last message frame, so its zero next link also ends the free chain made to
       // start and end there. F1 drops off the free chain by this, and reports about it do not
       // matter to the case.
       PatchU32(q.sqd, base::kFreeHead, q.f[3]);
       PatchU32(q.sqd, base::kFreeTail, q.f[3]);
       PatchU16(q.sqd, q.f[3] + QuimbFixture::kKind, 1);
     },
     "frame at F3", "is on both the message chain and the free chain"},
    {"uid order",
     [](QuimbFixture& q) {
       // Read once before patching, so that both writes use the old bytes and the two uids really
       // change places. Entry 1 then holds the lower uid that entry 0 had.
       const std::string sqi = ReadFile(q.sqi);
       PatchFile(q.sqi, 4, sqi.substr(16, 4));
       PatchFile(q.sqi, 16, sqi.substr(4, 4));
     },
     "index entry 1 (message 2)", "does not rise above the previous entry's"},
    {"uid past next_uid", [](QuimbFixture& q) { PatchU32(q.sqi, 28, 50); },
     "index entry 2 (message 3)", "uid 50 is not below next_uid 5"},
    {"hash", [](QuimbFixture& q) { PatchU32(q.sqi, 12 + 8, 12345); }, "index entry 1 (message 2)",
     "to_hash 00003039 does not match"},
    {"received bit of the hash",
     [](QuimbFixture& q) { PatchU32(q.sqi, 8, RawU32(ReadFile(q.sqi), 8) | 0x80000000u); },
     "index entry 0 (message 1)", "does not match the message's addressee and received bit"},
    {"index order",
     [](QuimbFixture& q) {
       // Exchanges the frame offsets of entries 1 and 2. Both still name message frames, so only
       // their order disagrees with the chain.
       PatchU32(q.sqi, 12, q.f[3]);
       PatchU32(q.sqi, 24, q.f[2]);
     },
     "index entry 1 (message 2)", "names frame F3, but the message chain has frame F2 there"},
    {"index names a free frame", [](QuimbFixture& q) { PatchU32(q.sqi, 12, q.f[1]); },
     "index entry 1 (message 2)", "is not a message frame (frame_kind 1, free)"},
    {"empty slot in use", [](QuimbFixture& q) { PatchU32(q.sqi, 12, 0); },
     "index entry 1 (message 2)", "holds no frame"},
    {"slot beyond count", [](QuimbFixture& q) { PatchU32(q.sqi, 36, q.f[0]); }, "index entry 3",
     "lies beyond msg_count 3 but is not empty"},
    {"index short", [](QuimbFixture& q) { std::filesystem::resize_file(q.sqi, 24); }, "index file",
     "holds 2 entries for msg_count 3"},
    {"index ragged", [](QuimbFixture& q) { std::filesystem::resize_file(q.sqi, 40); }, "index file",
     "is not a multiple of 12"},
    {"chain shorter than count",
     [](QuimbFixture& q) {
       // The tail moves along with the cut, so the chain F0, F2 is sound in itself and is at odds
       // only with the count of 3.
       PatchU32(q.sqd, q.f[2] + QuimbFixture::kNext, 0);
       PatchU32(q.sqd, base::kMsgTail, q.f[2]);
     },
     "message chain", "holds 2 frames, but msg_count is 3"},
};

TEST(QuimbCheck, PassesAnUndamagedBase) {
  QuimbFixture q;
  EXPECT_EQ(Joined(Problems(q.path, AREA_QUIMB)), "");
}

// Each damage on a fresh area must be reported.
template <class Fixture, std::size_t N>
void ExpectEachFound(const Damage<Fixture> (&cases)[N], word type) {
  // Each case gets a new fixture, so damages never add up. The fixture must have a path member and
  // an Expand overload of its own.
  for (const auto& d : cases) {
    Fixture f;
    d.damage(f);
    const auto found = Problems(f.path, type);
    // Expanded only now, because the frame offsets are known once the fixture exists.
    const std::string where = Expand(d.where, f), problem = Expand(d.problem, f);
    EXPECT_TRUE(Reported(found, where, problem))
        << d.name << ": expected " << where << ": " << problem << "\ngot:\n"
        << Joined(found);
  }
}

TEST(QuimbCheck, FindsEachKindOfDamage) { ExpectEachFound(kQuimbDamage, AREA_QUIMB); }

TEST(QuimbCheck, BoundedOnAChainThatLoopsThroughEveryFrame) {
  QuimbFixture q;
  // Every frame, message and free, points to the next in the file, and the
  // last one back to the first: both chains run in circles.
  for (int i = 0; i < 4; ++i) {
    // The remainders close the ring: F3 gets F0 as its next frame, and F0 gets F3 as its previous
    // one.
    PatchU32(q.sqd, q.f[i] + QuimbFixture::kNext, q.f[(i + 1) % 4]);
    PatchU32(q.sqd, q.f[i] + QuimbFixture::kPrev, q.f[(i + 3) % 4]);
  }
  // No link is zero any more, so the check has to notice frames it has met before, or it would not
  // return. The message chain starts at F0, which makes F3 the frame whose link closes the loop.
  const auto found = Problems(q.path, AREA_QUIMB);
  EXPECT_TRUE(Reported(found, "frame at " + std::to_string(q.f[3]), "(a loop)")) << Joined(found);
}

// ---- *.MSG ---------------------------------------------------------------

// A 190-byte stored-message header and a body.
std::string SdmFile(const std::string& from, const std::string& date, word dest_net, word dest_node,
                    word orig_net, word orig_node, const std::string& body,
                    const std::string& subj = "subject", word attr = 0,
                    const std::string& to = "All") {
  // Stores the low byte first, so 250 becomes FA 00.
  auto le16 = [](word v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // Zeros end every text that is shorter than its field. The texts are not cut to size here, so
  // callers must keep them short enough not to run into the next field.
  std::string h(190, '\0');
  h.replace(0, from.size(), from);
  h.replace(36, to.size(), to);
  h.replace(72, subj.size(), subj);
  h.replace(144, date.size(), date);
  // The parameters give net before node, but the file keeps the two nodes at 166 and 168 and the
  // nets at 172 and 174, the origin's net first.
  h.replace(166, 2, le16(dest_node));
  h.replace(168, 2, le16(orig_node));
  h.replace(172, 2, le16(orig_net));
  h.replace(174, 2, le16(dest_net));
  h.replace(186, 2, le16(attr));
  return h + body;
}

struct SdmFixture {
  TempDir dir;
  std::string path = dir / "area";
  // Posts messages 1 to 3. The damage cases patch or replace these files, or add files under
  // numbers that are still free, such as 4 and 7.
  SdmFixture() {
    EXPECT_EQ(Msgarea({"create", path, "*.msg"}).status, 0);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(Msgarea({"post", path, "*.msg", "--orig", "2:250/10", "--dest", "1:100/5.3",
                         "--ctrl", "MSGID: 2:250/10 1"})
                    .status,
                0);
  }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

// Needed because ExpectEachFound expands the texts of every fixture; these name no offsets. It is
// declared after that template and is still found, through the namespace of its SdmFixture
// argument.
std::string Expand(const std::string& text, const SdmFixture&) { return text; }

// Two blanks part date and time. The 19 characters leave one byte of the 20-byte field for the
// NUL.
const char kGoodDate[] = "05 Dec 26  10:00:00";

// The stamps are broken by one part each. 13 << 5 | 1 is day 1 of month 13 in the date word at
// 176, and 31 << 11 is hour 31 in the time word at 182. The bad date text is 8 bytes, "garbage"
// and a control byte, which the report shows as a question mark. The case twin needs a file system
// that tells 2.msg from 2.MSG.
const Damage<SdmFixture> kSdmDamage[] = {
    {"short file", [](SdmFixture& s) { WriteFile(s.File("4.msg"), std::string(100, 'x')); },
     "4.msg", "holds 100 bytes, less than a 190-byte message header"},
    {"sender unterminated",
     [](SdmFixture& s) { PatchFile(s.File("2.msg"), 0, std::string(36, 'x')); }, "2.msg",
     "the sender's name is not terminated"},
    {"subject unterminated",
     [](SdmFixture& s) { PatchFile(s.File("2.msg"), 72, std::string(72, 's')); }, "2.msg",
     "the subject is not terminated"},
    {"date text",
     [](SdmFixture& s) { PatchFile(s.File("3.msg"), 144, std::string("garbage\x07", 8) + '\0'); },
     "3.msg", "the date text \"garbage?\" is not a FidoNet date"},
    {"date month",
     [](SdmFixture& s) { PatchFile(s.File("3.msg"), 144, std::string("05 Foo 26  10:00:00")); },
     "3.msg", "is not a FidoNet date"},
    {"stamp", [](SdmFixture& s) { PatchU16(s.File("1.msg"), 176, 13 << 5 | 1); }, "1.msg",
     "the date written (DOS stamp) is not a calendar date"},
    {"arrival stamp", [](SdmFixture& s) { PatchU16(s.File("1.msg"), 182, 31 << 11); }, "1.msg",
     "the date arrived (DOS stamp) is not a calendar date"},
    {"INTL disagrees",
     [](SdmFixture& s) {
       // INTL names the destination first. Its 2:250/9 disagrees with node 1 in the header, while
       // the origin 100/2 agrees, so one differing node must be enough.
       WriteFile(s.File("7.msg"),
                 SdmFile("x", kGoodDate, 250, 1, 100, 2, "\x01INTL 2:250/9 1:100/2\rtext"));
     },
     "7.msg", "names other nets and nodes than the header (to 250/1, from 100/2)"},
    {"INTL unreadable",
     [](SdmFixture& s) {
       WriteFile(s.File("7.msg"), SdmFile("x", kGoodDate, 250, 1, 100, 2, "\x01INTL 2:250\r"));
     },
     "7.msg", "\"INTL 2:250\" is not INTL and two addresses"},
    {"point unreadable",
     [](SdmFixture& s) {
       // The literal is split after \x01 because the A of AREA is a hex digit and would be read as
       // part of the escape. The faulty line comes second, so the check has to get past the first.
       WriteFile(s.File("7.msg"), SdmFile("x", kGoodDate, 0, 0, 0, 0,
                                          "\x01"
                                          "AREA:X\r\x01TOPT 3x\r"));
     },
     "7.msg", "\"TOPT 3x\" does not end in a point number"},
    {"case twin",
     [](SdmFixture& s) { std::filesystem::copy_file(s.File("2.msg"), s.File("2.MSG")); }, "2.MSG",
     "has the number of 2.msg, which the area takes instead"},
    {"leading zero",
     [](SdmFixture& s) { WriteFile(s.File("03.msg"), SdmFile("x", kGoodDate, 0, 0, 0, 0, "")); },
     "03.msg", "looks like a message file"},
    {"number too big",
     [](SdmFixture& s) { WriteFile(s.File("70000.msg"), SdmFile("x", kGoodDate, 0, 0, 0, 0, "")); },
     "70000.msg", "is not 1 to 65535"},
    {"mark subject",
     [](SdmFixture& s) {
       // A mark in message 1 that is right but for its subject. The next two cases have the right
       // subject and spoil one other field each.
       WriteFile(s.File("1.msg"), SdmFile("-=|\xff"
                                          "ZavaruDuvo\xff|=-",
                                          kGoodDate, 0, 0, 0, 0, "NOECHO\r", "High water", 0x010D,
                                          "-=|\xff"
                                          "ZavaruDuvo\xff|=-"));
     },
     "1.msg", "its subject is not \"High wadda' mark\""},
    {"mark attribute",
     [](SdmFixture& s) {
       // The report prints attributes as four hex digits, so 0x0001 appears as 0001.
       WriteFile(s.File("1.msg"),
                 SdmFile("-=|\xff"
                         "ZavaruDuvo\xff|=-",
                         kGoodDate, 0, 0, 0, 0, "NOECHO\r", "High wadda' mark", 0x0001,
                         "-=|\xff"
                         "ZavaruDuvo\xff|=-"));
     },
     "1.msg", "its attribute is 0001, not 010d"},
    {"mark addressee",
     [](SdmFixture& s) {
       // Only the addressee is changed; the sender is still the mark's user.
       WriteFile(s.File("1.msg"),
                 SdmFile("-=|\xff"
                         "ZavaruDuvo\xff|=-",
                         kGoodDate, 0, 0, 0, 0, "NOECHO\r", "High wadda' mark", 0x010D, "Sysop"));
     },
     "1.msg", "its addressee is not the mark's user"},
};

TEST(SdmCheck, PassesAnUndamagedArea) {
  SdmFixture s;
  EXPECT_EQ(Joined(Problems(s.path, AREA_SDM)), "");
}

TEST(SdmCheck, FindsEachKindOfDamage) { ExpectEachFound(kSdmDamage, AREA_SDM); }

TEST(SdmCheck, OtherFilesAreNoConcernOfTheArea) {
  SdmFixture s;
  WriteFile(s.File("readme.msg"), "hello");
  WriteFile(s.File("notes.txt"), "hello");
  // Its name is that of a message file, but a directory must be neither read nor reported.
  std::filesystem::create_directory(s.File("5.msg"));
  EXPECT_EQ(Joined(Problems(s.path, AREA_SDM)), "");
}

TEST(AreaCheck, AreaThatIsNotThereCannotBeExamined) {
  TempDir dir;
  for (const word type : {word{AREA_SDM}, word{AREA_QUIMB}}) {
    // Cleared in each round, so that the code left by the first type cannot pass for the result of
    // the second.
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(MSGCHECKAREA((dir / "none").c_str(), type, nullptr, nullptr), -1);
    EXPECT_EQ(msgbaseerr, ERR_NO_ENTRY);
  }
  // The tool's status 1 for an area it cannot examine differs from the 3 it gives for problems
  // found.
  const RunResult r = Msgarea({"check", dir / "none", "quimb"});
  EXPECT_EQ(r.status, 1);
}

TEST(AreaCheck, FailingSystemCallsMakeTheAreaUnexaminable) {
  namespace faults = purlex::faults;
  // Both areas are made before any fault is armed, and the failing checks leave them fit for the
  // next case.
  QuimbFixture q;
  SdmFixture s;
  struct Case {
    const char* name;
    std::string path;
    word type;
    faults::Call call;
    // Which call of that kind fails, counted from 1, so that one kind can hit different stages of
    // the check.
    std::uint64_t nth;
    word error;
  } cases[] = {
      {"quimb heap", q.path, AREA_QUIMB, faults::Call::kAlloc, 1, ERR_NO_MEMORY},
      {"quimb frames heap", q.path, AREA_QUIMB, faults::Call::kAlloc, 3, ERR_NO_MEMORY},
      {"quimb header read", q.path, AREA_QUIMB, faults::Call::kRead, 1, ERR_BAD_FILE},
      {"quimb frames read", q.path, AREA_QUIMB, faults::Call::kRead, 2, ERR_BAD_FILE},
      {"quimb index read", q.path, AREA_QUIMB, faults::Call::kRead, 3, ERR_BAD_FILE},
      {"quimb open", q.path, AREA_QUIMB, faults::Call::kOpen, 2, ERR_NO_ENTRY},
      {"sdm heap", s.path, AREA_SDM, faults::Call::kAlloc, 1, ERR_NO_MEMORY},
      {"sdm directory", s.path, AREA_SDM, faults::Call::kDirSearch, 2, ERR_BAD_FILE},
  };
  // Faults are reset before arming, so that counting starts afresh, and again afterwards, so that
  // a fault which was not reached cannot strike a later case.
  for (const auto& c : cases) {
    faults::Reset();
    faults::Arm(c.call, c.nth);
    msgbaseerr = ERR_NONE;
    EXPECT_EQ(MSGCHECKAREA(c.path.c_str(), c.type, nullptr, nullptr), -1) << c.name;
    EXPECT_EQ(msgbaseerr, c.error) << c.name;
    faults::Reset();
  }
  // A message file that cannot be read is a finding of its own.
  faults::Arm(faults::Call::kRead, 1);
  // Problems would give "ERROR" if the whole check failed. The exact comparison also demands that
  // 2.msg and 3.msg bring no report, so one unreadable file must not affect the others.
  const auto found = Problems(s.path, AREA_SDM);
  faults::Reset();
  EXPECT_EQ(Joined(found), "1.msg: cannot be read\n");
}

TEST(AreaCheck, MsgareaReportsProblemsAndExitsThree) {
  QuimbFixture q;
  // Two independent faults, one in each file of the base. Offset 20 is the hash of index entry 1,
  // 12 bytes for entry 0 and 8 into its own.
  PatchU32(q.sqd, base::kTopMsgn, 7);
  PatchU32(q.sqi, 20, 1);
  const RunResult plain = Msgarea({"check", q.path, "quimb"});
  EXPECT_EQ(plain.status, 3);
  // Compares the whole output, so the order of the reports and the closing count are fixed too.
  // The 0069895c is the hash expected for Carol, who has number 2 since Bob's message was killed.
  EXPECT_EQ(Lines(plain.out),
            (std::vector<std::string>{
                "base header: msg_count 3 and top_msgn 7 differ",
                "index entry 1 (message 2): to_hash 00000001 does not match the message's "
                "addressee and received bit (0069895c)",
                "2 problems found"}));
  const RunResult json = Msgarea({"check", q.path, "quimb", "--json"});
  EXPECT_EQ(json.status, 3);
  EXPECT_TRUE(IsValidJson(json.out)) << json.out;
  EXPECT_NE(json.out.find(
                "{\"where\": \"base header\", \"problem\": \"msg_count 3 and top_msgn 7 differ\"}"),
            std::string::npos);
}

// ---- What the library leaves ---------------------------------------------

struct Kind {
  const char* name;
  // What the msgarea command line is given, while type goes to the library directly. Both must
  // mean the same kind, or the check would examine the area as something else.
  const char* type_word;
  word type;
};

class CheckAfterWorkTest : public ::testing::TestWithParam<Kind> {};

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothKinds, CheckAfterWorkTest,
                         ::testing::Values(Kind{"Sdm", "*.msg", AREA_SDM},
                                           Kind{"SdmEcho", "129", AREA_SDM | AREA_ECHO},
                                           Kind{"Quimb", "quimb", AREA_QUIMB},
                                           Kind{"Jam", "jam", AREA_JAM}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without this GoogleTest would print the bytes of the struct, pointers included. It finds the
// function by the namespace of Kind, so it has to stay in this one.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

TEST_P(CheckAfterWorkTest, PassesAfterAnySequenceOfPostsKillsLimitsAndMarks) {
  const Kind k = GetParam();
  TempDir dir;
  const std::string area = dir / "area";
  ASSERT_EQ(Msgarea({"create", area, k.type_word}).status, 0);
  // A fixed seed, so that the step named in a failure comes up again in the next run.
  std::mt19937 rng(20261222);
  auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  unsigned count = 0;
  for (int step = 0; step < 60; ++step) {
    const unsigned op = pick(10);
    std::vector<std::string> args;
    // An empty area always gets a post. The other branches rely on that, because picking from 0
    // messages would divide by zero.
    if (op < 5 || count == 0) {
      args = {"post",
              area,
              k.type_word,
              "--to",
              std::string(1 + pick(30), 'a' + pick(26)),
              "--attr",
              std::to_string(pick(8)),
              "--text",
              std::string(pick(3000), 't')};
      if (pick(2)) args.insert(args.end(), {"--ctrl", "MSGID: 1:2/3 " + std::to_string(step)});
    } else if (op < 8) {
      // Numbers as list shows them: in a *.MSG area they have gaps.
      const auto lines = Lines(Msgarea({"list", area, k.type_word}).out);
      args = {"kill", area, k.type_word};
      // Names one or two messages. The same number may come up twice, and the command still has to
      // succeed.
      for (unsigned n = 1 + pick(2); n > 0; --n)
        args.push_back(
            purlex::testing::Columns(lines[pick(static_cast<unsigned>(lines.size()))]).at(0));
    } else if (op == 8 && (k.type & AREA_QUIMB)) {
      // The limit is 0 or from 4 to 9. The last argument is at most 2 and is 0 without a limit, so
      // it stays below any limit set.
      const unsigned max = pick(2) ? 0 : 4 + pick(6);
      args = {"limit", area, k.type_word, std::to_string(max), std::to_string(max ? pick(3) : 0)};
    } else {
      // Sets the mark to 0 or to a number from 1 to count. Areas without the Quimb bit also come
      // here when op is 8.
      args = {"hwm", area, k.type_word, std::to_string(pick(2) ? 0 : 1 + pick(count))};
    }
    const RunResult r = Msgarea(args);
    // Only setting a mark may be refused, where message 1 of a *.MSG area
    // is an ordinary message that the mark would overwrite.
    ASSERT_TRUE(r.status == 0 || (r.status == 2 && args[0] == "hwm" && !(k.type & AREA_QUIMB)))
        << args[0] << ": " << r.err;
    // Counted anew from the list, since a kill may name one message twice and a limit may remove
    // messages.
    count = static_cast<unsigned>(Lines(Msgarea({"list", area, k.type_word}).out).size());
    const auto found = Problems(area, k.type);
    // Checked after every step and ended at the first problem, so the message names the command
    // that caused it.
    ASSERT_EQ(Joined(found), "") << "after step " << step << ", " << args[0];
  }
  // And after purlex has zapped what it zaps.
  EXPECT_EQ(RunProgram(PURLEX_BIN, {"-q", area, k.type_word}).status, 0);
  EXPECT_EQ(Joined(Problems(area, k.type)), "");
}

TEST_P(CheckAfterWorkTest, PurlexDryRunLeavesEveryByte) {
  const Kind k = GetParam();
  TempDir dir;
  const std::string area = dir / "area";
  ASSERT_EQ(Msgarea({"create", area, k.type_word}).status, 0);
  // Attribute 5 marks the messages that purlex is to zap, here the second, fourth and sixth. Those
  // between carry at most one of its two bits and show that both are needed.
  for (const char* attr : {"0", "5", "1", "5", "4", "5"})
    ASSERT_EQ(Msgarea({"post", area, k.type_word, "--attr", attr, "--to", "Twit"}).status, 0);
  // A mark, where the area has room for one (not over an ordinary message 1).
  if (k.type != AREA_SDM) {
    ASSERT_EQ(Msgarea({"hwm", area, k.type_word, "2"}).status, 0);
  }
  // Taken after the last setup command, so that any later difference comes from the dry run.
  const auto before = SnapshotFiles(dir.path());
  const RunResult dry = RunProgram(PURLEX_BIN, {"--dry-run", area, k.type_word});
  EXPECT_EQ(dry.status, 0) << dry.out;
  // Shows that the dry run did find messages to zap; otherwise unchanged files would prove
  // nothing.
  EXPECT_NE(dry.out.find("Would zap"), std::string::npos) << dry.out;
  EXPECT_EQ(SnapshotFiles(dir.path()), before);

  // The same area without the option, to show that what the dry run announced is really done.
  const RunResult real = RunProgram(PURLEX_BIN, {area, k.type_word});
  EXPECT_EQ(real.status, 0) << real.out;
  // The third column of the list holds the attribute as four hex digits, so no line may still show
  // 0005.
  for (const auto& line : Lines(Msgarea({"list", area, k.type_word}).out))
    EXPECT_NE(purlex::testing::Columns(line).at(2), "0005") << line;
  EXPECT_EQ(Joined(Problems(area, k.type)), "");
}

}  // namespace
