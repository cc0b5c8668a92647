/*
 * Checks how address texts of the form zone:net/node.point are split into four words. Parse fills
 * each word with a marker value first, so a part the text does not mention shows up as unchanged.
 * One table runs with wildcards off and on, and a second test covers null targets, null text and
 * the variant without wildcards.
 */
#include <gtest/gtest.h>

#include "purlex/msgbase.h"

namespace {

constexpr word kW = ADDR_WILDCARD;
constexpr word kK = 77;  // a value the parse should keep

struct Case {
  const char* text;
  word wildcards;
  NETADDR expect;
};

NETADDR Parse(const char* text, word wildcards) {
  NETADDR a{kK, kK, kK, kK};
  PARSENN(text, &a.zone, &a.net, &a.node, &a.point, wildcards);
  return a;
}

TEST(AddressParse, TableOfTexts) {
  // Numbers are cut to 16 bits: 65537 gives 1 and -1 gives 65535. With wildcards on, a word
  // starting like ALL or W fills its own part and those after it, and a missing point becomes the
  // wildcard, but a bare trailing dot still means point 0. With wildcards off such a word reads as
  // number 0.
  const Case cases[] = {
      {"1:2/3.4", 0, {1, 2, 3, 4}},
      {"2/3", 0, {kK, 2, 3, kK}},
      {"3", 0, {kK, kK, 3, kK}},
      {"3.1", 0, {kK, kK, 3, 1}},
      {".5", 0, {kK, kK, kK, 5}},
      {"1:2/3.", 0, {1, 2, 3, 0}},
      {"1:2/3", 0, {1, 2, 3, kK}},
      {"1:2", 0, {1, kK, 2, kK}},
      {"2:250/1 1:100/2", 0, {2, 250, 1, kK}},
      {"65537:2/3", 0, {1, 2, 3, kK}},
      {"99999999999999999999:1/1", 0, {65535, 1, 1, kK}},
      {"W", 1, {kW, kW, kW, kW}},
      {"world", 1, {kW, kW, kW, kW}},
      {"1:ALL", 1, {1, kW, kW, kW}},
      {"ALL", 1, {kW, kW, kW, kW}},
      {"1:2/3", 1, {1, 2, 3, kW}},
      {"1:2/all", 1, {1, 2, kW, kW}},
      {"1:2/3.a", 1, {1, 2, 3, kW}},
      {"1:2/3.7", 1, {1, 2, 3, 7}},
      {"W", 0, {kK, kK, 0, kK}},
      {"1:ALL", 0, {1, kK, 0, kK}},
      // Odd texts: only what is there changes, nothing reads past the end.
      {"", 0, {kK, kK, kK, kK}},
      {":", 0, {0, kK, kK, kK}},
      {"1:", 0, {1, kK, kK, kK}},
      {"1:2/", 0, {1, 2, kK, kK}},
      {"/", 0, {kK, 0, kK, kK}},
      {".", 0, {kK, kK, kK, 0}},
      {"AL", 1, {kW, kW, kW, kW}},
      {"1:A", 1, {1, kW, kW, kW}},
      // Near the usual form: the point read as any number is.
      {"1:2/3. 4", 0, {1, 2, 3, 4}},
      {"1:2/3.-1", 0, {1, 2, 3, 65535}},
      {"1:2/3.", 1, {1, 2, 3, 0}},
      {"1::2/3", 0, {1, 2, 3, kK}},
  };
  for (const Case& c : cases) {
    const NETADDR got = Parse(c.text, c.wildcards);
    EXPECT_EQ(got.zone, c.expect.zone) << c.text << " w" << c.wildcards;
    EXPECT_EQ(got.net, c.expect.net) << c.text << " w" << c.wildcards;
    EXPECT_EQ(got.node, c.expect.node) << c.text << " w" << c.wildcards;
    EXPECT_EQ(got.point, c.expect.point) << c.text << " w" << c.wildcards;
  }
}

TEST(AddressParse, NullTargetsAreSkippedAndNetNodeHasNoWildcards) {
  word zone = kK, point = kK;
  PARSENN("1:2/3.4", &zone, nullptr, nullptr, &point, 1);
  EXPECT_EQ(zone, 1);
  EXPECT_EQ(point, 4);
  // A null text changes nothing, so zone keeps the 1 from the call before.
  PARSENN(nullptr, &zone, nullptr, nullptr, &point, 1);
  EXPECT_EQ(zone, 1);

  NETADDR a{kK, kK, kK, kK};
  PARSE_NETNODE("1:ALL", &a.zone, &a.net, &a.node, &a.point);
  EXPECT_EQ(a.zone, 1);
  EXPECT_EQ(a.node, 0);
  EXPECT_EQ(a.point, kK);
}

}  // namespace
