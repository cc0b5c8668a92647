// msgarea's output cannot be forged by stored bytes: plain list and show
// keep their lines and fields whatever a field decodes to, and no control
// reaches the terminal or stays unescaped in JSON, in any locale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testlib/app_run.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::Columns;
using purlex::testing::IsValidJson;
using purlex::testing::Lines;
using purlex::testing::Msgarea;
using purlex::testing::RunProgram;
using purlex::testing::RunResult;
using purlex::testing::TempDir;

// msgarea in a locale.
RunResult MsgareaIn(const std::string& locale, const std::vector<std::string>& args) {
  std::vector<std::string> all{"LC_ALL=" + locale, std::string(PURLEX_TOOLS_DIR) + "/msgarea"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/env", all);
}

// No C0 control but tab and line end, no DEL, and no C1 control, neither
// as a byte nor in its UTF-8 form (C2 80 to C2 9F).
bool FreeOfControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F || (b >= 0x80 && b <= 0x9F)) return false;
    if (b < 0xC2) continue;
    const std::size_t n = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;  // continuation bytes
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0)
      return false;
    i += n;
  }
  return true;
}

struct Forgery {
  const char* charset;  // of the message, by its CHRS line
  const char* subject;  // stored bytes
  const char* json;     // the subject as list --json gives it
};

const Forgery kForgeries[] = {
    // UTF-7 decodes to a tab, a CR, a line end and CSI.
    {"UTF-7 2", "a+AAk-b+AA0-c+AAo-d+AJs-e", "a\\tb\\rc\\nd\\u009be"},
    {"UTF-8 4",
     "x\xc2\x9b"
     "2J\xc2\x9d"
     "0;t\x7f",
     "x\\u009b2J\\u009d0;t\\u007f"},
    {"LATIN-1 2", "p\x85q\x9br", "p\\u0085q\\u009br"},
};

class MsgareaOutputTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(
    BothKinds, MsgareaOutputTest, ::testing::Values("*.msg", "quimb", "jam"), [](const auto& info) {
      return std::string(info.param[0] == 'q' ? "Quimb" : info.param[0] == 'j' ? "Jam" : "Sdm");
    });

TEST_P(MsgareaOutputTest, StoredBytesForgeNoFieldLineOrControl) {
  TempDir dir;
  const std::string area = dir / "area";
  ASSERT_EQ(Msgarea({"create", area, GetParam()}).status, 0);
  for (const auto& f : kForgeries) {
    const RunResult r =
        Msgarea({"post", area, GetParam(), "--subj", f.subject, "--from", f.subject, "--ctrl",
                 std::string("CHRS: ") + f.charset, "--date", "05 Dec 26  10:00:00"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::size_t count = std::size(kForgeries);
  for (const char* locale : {"C.UTF-8", "C"}) {
    const std::string plain = MsgareaIn(locale, {"list", area, GetParam()}).out;
    ASSERT_EQ(Lines(plain).size(), count) << locale << "\n" << plain;
    for (const auto& line : Lines(plain)) EXPECT_EQ(Columns(line).size(), 7u) << line;
    EXPECT_TRUE(FreeOfControls(plain)) << locale << "\n" << plain;
    for (std::size_t n = 1; n <= count; ++n) {
      const std::string show = MsgareaIn(locale, {"show", area, GetParam(), std::to_string(n)}).out;
      const auto lines = Lines(show);
      ASSERT_GE(lines.size(), 8u) << show;
      EXPECT_TRUE(lines[1].starts_with("From:    ") && lines[2].starts_with("To:      ") &&
                  lines[3].starts_with("Subject: ") && lines[4].starts_with("Date:    ") &&
                  lines[5].starts_with("Attr:    ") && lines[6].starts_with("Kludge:  CHRS"))
          << show;
      EXPECT_EQ(lines[7], "") << "the header ends here: " << show;
      EXPECT_TRUE(FreeOfControls(show)) << show;
    }
  }
  const std::string raw = Msgarea({"list", area, GetParam(), "--raw"}).out;
  EXPECT_EQ(Lines(raw).size(), count) << raw;
  for (const auto& line : Lines(raw)) EXPECT_EQ(Columns(line).size(), 7u) << line;

  const RunResult json = Msgarea({"list", area, GetParam(), "--json"});
  EXPECT_TRUE(IsValidJson(json.out)) << json.out;
  EXPECT_TRUE(FreeOfControls(json.out)) << json.out;
  for (const auto& f : kForgeries)
    EXPECT_NE(json.out.find(std::string("\"subj\": \"") + f.json + "\""), std::string::npos)
        << f.json << " in " << json.out;
}

}  // namespace
