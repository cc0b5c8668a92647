// The program's command line: usage, type words, options, exit statuses.
#include <gtest/gtest.h>

#include "cli/area_type.h"
#include "purlex/msgbase.h"
#include "tests/testlib/app_run.h"

namespace {

using purlex::testing::RunProgram;
using purlex::testing::TempDir;

// Tests compare standard output as a whole with this text plus what should follow it, so a changed
// space or newline here fails them. MSGBASE_RELEASE is joined in by the compiler, so it must stay
// a string literal.
const char kBanner[] = "\nPurlex  ZavaruDuvo Message Killer, Version " MSGBASE_RELEASE
                       ".\n"
                       "Free software by the Purlex developers; no warranty.\n"
                       "Message base access through MSGBASE, the Purlex library.\n\n";
const char kUsage[] =
    "format:  PURLEX  <from>      <type>\n\n"
    "example: PURLEX  \\msg\\foosq  quimb\n";

// A name must match as a whole word, in either case, while a number may have leading blanks, a
// sign and trailing text. Only the low 16 bits of a number are kept: 65538 - 65536 gives 2, and
// 99999999999999 leaves 0x3FFF. A word that is neither gives 0.
TEST(PurlexTypeWord, MapsNamesAndNumbers) {
  struct Case {
    const char* word;
    sword type;
  } cases[] = {
      {"QUIMB", 2},  {"Quimb", 2},
      {"2", 2},      {"*.MSG", 1},
      {"*.msg", 1},  {"1", 1},
      {"130", 0x82}, {"abc", 0},
      {"0", 0},      {"  +3x", 3},
      {"65538", 2},  {"-1", -1},
      {"quimbx", 0}, {"99999999999999", static_cast<sword>(0x3FFF)},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::AreaTypeFromWord(c.word), c.type) << c.word;
}

TEST(PurlexCommandLine, FewerThanTwoArgumentsPrintUsage) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
    auto r = RunProgram(PURLEX_BIN, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + kUsage);
  }
}

// The message shows the type after conversion, not the word typed: quimb appears as 2, and 70000
// as 70000 - 65536 = 4464. The two words after the type must change nothing in the output.
TEST(PurlexCommandLine, ReportsAnAreaItCannotOpen) {
  TempDir dir;
  const std::string missing = dir / "nothing-here";
  struct Case {
    const char* type_word;
    const char* shown;
  } cases[] = {{"quimb", "2"}, {"*.msg", "1"}, {"130", "130"}, {"-1", "-1"}, {"70000", "4464"}};
  for (const auto& c : cases) {
    auto r = RunProgram(PURLEX_BIN, {missing, c.type_word, "extra", "ignored"});
    EXPECT_EQ(r.status, 1) << c.type_word;
    EXPECT_EQ(r.out, std::string(kBanner) + "Error opening area `" + missing + "' (type " +
                         c.shown + ") for read!\n")
        << c.type_word;
  }
}

TEST(PurlexCommandLine, OptionsAreTakenOutBeforeCounting) {
  auto help = RunProgram(PURLEX_BIN, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--dry-run"), std::string::npos);

  auto version = RunProgram(PURLEX_BIN, {"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_NE(version.out.find(MSGBASE_RELEASE), std::string::npos);

  // Two plain words follow the bad option, so the refusal cannot come from a lack of arguments.
  auto unknown = RunProgram(PURLEX_BIN, {"--frobnicate", "a", "b"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("--frobnicate"), std::string::npos);

  // Options alone are not the two arguments.
  auto only_options = RunProgram(PURLEX_BIN, {"-q", "-n", "x"});
  // With -q and -n taken out only x is left, one argument short, hence the usage text.
  EXPECT_EQ(only_options.status, 1);
  EXPECT_NE(only_options.out.find("format:"), std::string::npos);

  auto bad_wait = RunProgram(PURLEX_BIN, {"-w", "soon", "a", "b"});
  EXPECT_EQ(bad_wait.status, 1);

  // After "--" a leading dash is an area name.
  auto dashed = RunProgram(PURLEX_BIN, {"--", "-area", "quimb"});
  EXPECT_EQ(dashed.status, 1);
  EXPECT_NE(dashed.out.find("Error opening area `-area' (type 2)"), std::string::npos);
}

}  // namespace
