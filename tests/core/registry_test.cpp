/*
 * Pins how an area type word is resolved to a driver record and what such a record must hold. Two
 * tests read the table directly, one by type and one by index. The last goes through the public
 * calls on a fresh temporary directory, between MSGOPENAPI and MSGCLOSEAPI, and removes the
 * directory afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "msgbase/registry.h"
#include "purlex/msgbase.h"

namespace {

TEST(Registry, EveryTypeFindsExactlyOneDriver) {
  // Without a Quimb or JAM bit the word falls to sdm, so 0 and AREA_ECHO alone both land there;
  // with one, that driver wins even beside AREA_SDM.
  struct Case {
    word type;
    const char* driver;
  } cases[] = {{0, "sdm"},
               {AREA_SDM, "sdm"},
               {AREA_ECHO, "sdm"},
               {AREA_QUIMB, "quimb"},
               {0x82, "quimb"},
               {AREA_SDM | AREA_QUIMB, "quimb"},
               {AREA_JAM, "jam"},
               {AREA_JAM | AREA_ECHO, "jam"},
               {AREA_SDM | AREA_JAM, "jam"}};
  for (const Case& c : cases) {
    const purlex::DriverRecord* r = purlex::DriverForType(c.type);
    ASSERT_NE(r, nullptr) << c.type;
    EXPECT_STREQ(r->name, c.driver) << c.type;
  }
}

TEST(Registry, RecordsAreVersionedWithDistinctBitsAndOneDefault) {
  std::set<word> bits;
  int defaults = 0;
  for (std::size_t i = 0; i < purlex::DriverCount(); ++i) {
    const purlex::DriverRecord& r = purlex::DriverAt(i);
    EXPECT_EQ(r.version, purlex::kDriverRecordVersion) << r.name;
    EXPECT_EQ(r.size, sizeof(purlex::DriverRecord)) << r.name;
    ASSERT_TRUE(r.open && r.validate && r.discard && r.check) << r.name;
    // A zero type_bit marks the default and stays out of the set, whose insert gives false in
    // second for a repeated bit.
    if (r.type_bit == 0)
      ++defaults;
    else
      EXPECT_TRUE(bits.insert(r.type_bit).second) << r.name << " shares its type bit";
  }
  EXPECT_EQ(defaults, 1);
}

TEST(Registry, LimitReachesOnlyKindsThatHaveOne) {
  // A *.MSG area has no limit: the call must leave it alone, not write
  // into its private record as if it were a Quimb one.
  char dir[] = "/tmp/purlex-registry-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct _minf mi = {0, 1, 0};
  MSGOPENAPI(&mi);
  MSG* area = MSGOPENAREA(dir, AREAMODE_EXISTING, AREA_SDM);
  ASSERT_NE(area, nullptr);
  QUIMBSETMAXMSG(area, 5, 1, 0);
  EXPECT_EQ(area->api->CloseArea(area), 0);
  QUIMBSETMAXMSG(nullptr, 5, 1, 0);
  MSGCLOSEAPI();
  rmdir(dir);
}

}  // namespace
