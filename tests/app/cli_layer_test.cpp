// The command-line layer both programs share: the parser's rule for
// options and negative numbers, msgarea's strict type words, numbers that
// do not fit, and stored bytes made safe for a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/area_type.h"
#include "cli/args.h"
#include "cli/numbers.h"
#include "cli/terminal.h"

namespace {

constexpr cli::OptionDef kDefs[] = {{"--wait", 'w', true}, {"--quiet", 'q', false}};

struct Parsed {
  bool ok;
  cli::ParsedArgs args;
  std::string error;
};

Parsed Parse(std::vector<std::string> words) {
  // The program name fills slot 0, which the start index 1 given to ParseArgs leaves out. words is
  // a copy, so argv can point at writable characters that live until the return.
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (auto& w : words) argv.push_back(w.data());
  Parsed p;
  p.ok = cli::ParseArgs(static_cast<int>(argv.size()), argv.data(), 1, kDefs, &p.args, &p.error);
  return p;
}

// After the bare --, which is itself dropped, -q and --wait are plain words; read as an option,
// the closing --wait would fail for want of a value.
TEST(CliArgs, NegativeNumbersEmptyWordsAndDashAreArguments) {
  const Parsed p = Parse({"-1", "", "-", "-q", "-w", "5", "--wait=7", "--", "-q", "--wait"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.args.positional, (std::vector<std::string>{"-1", "", "-", "-q", "--wait"}));
  EXPECT_TRUE(p.args.Has("--quiet"));
  EXPECT_EQ(*p.args.Value("--wait"), "7") << "the last one given";
  EXPECT_EQ(p.args.Values("--wait"), (std::vector<std::string>{"5", "7"}));
}

// The message names the option as it was typed, -w and not --wait, and --waiting must not pass for
// --wait.
TEST(CliArgs, RefusesWhatItCannotTake) {
  struct Case {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"-x"}, "unknown option -x"},
      {{"--quiet=1"}, "--quiet takes no value"},
      {{"a", "-w"}, "-w needs a value"},
      {{"--waiting"}, "unknown option --waiting"},
  };
  for (const auto& c : cases) {
    const Parsed p = Parse(c.words);
    EXPECT_FALSE(p.ok) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(CliAreaType, MsgareaTakesOnlyTheListedWordsAndNumbers) {
  // 65538 is 0x10002, whose low 16 bits are the valid type 2, so a parser that cut the number
  // would take it; " 2" and "2x" would pass one that reads as atol does.
  struct Case {
    const char* text;
    bool ok;
    word type;
  } cases[] = {
      {"*.MSG", true, AREA_SDM},
      {"Quimb", true, AREA_QUIMB},
      {"1", true, 1},
      {"129", true, 129},
      {"2", true, 2},
      {"130", true, 130},
      {"bogus", false, 0},
      {"0", false, 0},
      {"3", false, 0},
      {"-1", false, 0},
      {"", false, 0},
      {"2x", false, 0},
      {" 2", false, 0},
      {"65538", false, 0},
      {"quimbx", false, 0},
  };
  for (const auto& c : cases) {
    // No case expects this value, so a success that leaves type unset is caught.
    word type = 0xEEEE;
    EXPECT_EQ(cli::StrictAreaType(c.text, &type), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(type, c.type) << c.text;
    }
  }
  // The answer must hold with another flag set, so a plain comparison with AREA_SDM would not do.
  EXPECT_TRUE(cli::IsSdmType(AREA_SDM | AREA_ECHO));
  EXPECT_FALSE(cli::IsSdmType(AREA_QUIMB | AREA_ECHO));
}

TEST(CliNumbers, ValuesThatDoNotFitAreRefusedNotCut) {
  // Cut to 16 bits, 70000 would be 4464 and 0x10005 would be 5; 4294967296 is 2^32 and would wrap
  // to 0, and -1 to the largest dword.
  struct Case {
    const char* text;
    dword max;
    bool ok;
    dword value;
  } cases[] = {
      {"65535", 0xFFFF, true, 65535},
      {"70000", 0xFFFF, false, 0},
      {"0x10005", 0xFFFF, false, 0},
      {"0xFFFF", 0xFFFF, true, 0xFFFF},
      {"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF},
      {"4294967296", 0xFFFFFFFF, false, 0},
      {"99999999999999999999999", 0xFFFFFFFF, false, 0},
      {"-1", 0xFFFFFFFF, false, 0},
      {"0x", 0xFFFF, false, 0},
      {"", 0xFFFF, false, 0},
      {"12 ", 0xFFFF, false, 0},
  };
  for (const auto& c : cases) {
    dword v = 0;
    EXPECT_EQ(cli::ParseNumber(c.text, c.max, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(CliTerminal, ControlsAreShownAsQuestionMarks) {
  // Bytes 0x80 to 0x9F are controls too, alone or as the UTF-8 pair that starts with 0xC2, and
  // such a pair becomes one mark. Some literals are split because a hex escape would otherwise
  // take in the digits that follow it.
  struct Case {
    std::string stored, shown;
  } cases[] = {
      {"Bob Brown", "Bob Brown"},
      {"a\x1b[2Jb", "a?[2Jb"},
      {"x\x9b"
       "31mred",
       "x?31mred"},
      {"\x9d"
       "0;title\x07",
       "?0;title?"},
      {"\xc2\x9b"
       "1m \xc2\x9d",
       "?1m ?"},
      {"del\x7f", "del?"},
      {"caf\xc3\xa9 \xa0\xe9", "caf\xc3\xa9 \xa0\xe9"},  // not controls
      {"\xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::TerminalSafe(c.stored), c.shown) << c.stored;
}

}  // namespace
