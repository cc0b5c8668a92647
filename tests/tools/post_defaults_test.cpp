// What msgarea posts when told little: texts other tossers accept, and
// addresses from the configuration or in the default zone.
#include <gtest/gtest.h>

#include <string>

#include "tests/testlib/app_run.h"
#include "tests/testlib/sdm_fixture.h"
#include "tests/testlib/tools_run.h"

namespace {

using purlex::testing::Msgarea;
using purlex::testing::ReadFile;
using purlex::testing::RunResult;
using purlex::testing::TempDir;
using purlex::testing::U16At;
using purlex::testing::WriteFile;

constexpr std::size_t kHeader = 190;

class PostDefaults : public ::testing::Test {
 protected:
  // Posts into a new *.MSG area with the given configuration text and
  // options; the bytes of the file written.
  std::string PostSdm(const std::string& config, std::vector<std::string> options) {
    WriteFile(dir_ / "purlex.conf", config);
    const std::string area = dir_ / ("area" + std::to_string(++areas_));
    EXPECT_EQ(Msgarea({"create", area, "*.msg"}).status, 0);
    options.insert(options.begin(), {"post", area, "*.msg", "--config", dir_ / "purlex.conf"});
    const RunResult r = Msgarea(options);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(area + "/1.msg");
  }

  TempDir dir_;
  int areas_ = 0;
};

TEST_F(PostDefaults, TextEndsWithCrAndInAMsgFileWithNul) {
  struct Case {
    std::vector<std::string> text;
    std::string body;
  } cases[] = {
      {{}, "\r"},
      {{"--text", "one"}, "one\r"},
      {{"--text", "one\n"}, "one\r"},
      {{"--text", "one\r\ntwo\r\n"}, "one\rtwo\r"},
  };
  for (const auto& c : cases) {
    const std::string file = PostSdm("", c.text);
    EXPECT_EQ(file.substr(kHeader), c.body + std::string(1, '\0')) << c.body;

    const std::string base = dir_ / ("base" + std::to_string(++areas_));
    ASSERT_EQ(Msgarea({"create", base, "quimb"}).status, 0);
    std::vector<std::string> post{"post", base, "quimb"};
    post.insert(post.end(), c.text.begin(), c.text.end());
    ASSERT_EQ(Msgarea(post).status, 0);
    const std::string json = Msgarea({"show", base, "quimb", "1", "--json"}).out;
    std::string want = c.body;
    for (std::size_t at = 0; (at = want.find('\r', at)) != std::string::npos; at += 2)
      want.replace(at, 1, "\\r");
    EXPECT_NE(json.find("\"text\": \"" + want + "\""), std::string::npos) << json;
  }
}

TEST_F(PostDefaults, AddressesComeFromTheConfigurationOrTheDefaultZone) {
  struct Case {
    std::string config;
    std::vector<std::string> options;
    std::uint16_t orig_net, orig_node;
    std::string kludges;  // the zone and point lines written
  } cases[] = {
      // No address anywhere: zone 1, and no INTL 0:0/0 0:0/0.
      {"", {}, 0, 0, ""},
      {"address 2:250/10\n", {}, 250, 10, ""},
      // Another zone than the default one must be told.
      {"address 2:250/10\n", {"--zone", "1"}, 250, 10, "\x01INTL 1:0/0 2:250/10\r"},
      {"address 2:250/10.7\n",
       {},
       250,
       10,
       "\x01"
       "FMPT 7\r"},
      // Given addresses are kept.
      {"address 2:250/10\n", {"--orig", "2:5020/1", "--dest", "2:5020/2"}, 5020, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string file = PostSdm(c.config, c.options);
    ASSERT_GT(file.size(), kHeader);
    EXPECT_EQ(U16At(file, 172), c.orig_net) << c.config;
    EXPECT_EQ(U16At(file, 168), c.orig_node) << c.config;
    EXPECT_EQ(file.substr(kHeader), c.kludges + "\r" + std::string(1, '\0')) << c.config;
  }
  const std::string shown =
      Msgarea({"show", dir_ / "area2", "*.msg", "1", "--config", dir_ / "purlex.conf"}).out;
  EXPECT_NE(shown.find("From:    Sysop, 2:250/10.0\nTo:      All, 2:0/0.0\n"), std::string::npos)
      << shown;
}

}  // namespace
