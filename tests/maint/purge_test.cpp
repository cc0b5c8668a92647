// Purge by filters, on a Quimb base and on a *.MSG echo area with its mark
// message: a table of filter sets and the messages each must kill.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "purlex/msgbase.h"
#include "support/dates.h"
#include "tests/testlib/quimb_fixture.h"
#include "tests/testlib/reliability_support.h"
#include "tests/testlib/tools_run.h"

namespace purlex::testing {
namespace {

const long long kNow = 1766620800;  // the clock the ages count from

struct _stamp DaysAgo(int days) {
  const time_t t = static_cast<time_t>(kNow - days * 86400LL);
  struct tm cal;
  localtime_r(&t, &cal);
  struct _stamp s;
  TMDATE_TO_DOSDATE(&cal, &s);
  return s;
}

struct Sample {
  const char* from;
  const char* to;
  dword attr;
  int written_days, arrived_days;  // -1: no arrival date
};

// Tags 1..4; the date text agrees with the written date, so that a *.MSG
// area, which reads a missing arrival from the text, dates them alike.
const Sample kSamples[] = {
    {"Bob Brown", "Ann", ATTR_PRIVATE | ATTR_RECEIVED, 101, 100},
    {"Bob Browning", "ann", 0, 50, -1},
    {"Carl", "Bob Brown", ATTR_RECEIVED, 11, 10},
    {"bob brown", "Dan", ATTR_PRIVATE | ATTR_RECEIVED | ATTR_LOCAL, 2, 1},
};

void Fill(MSG* area) {
  int tag = 0;
  for (const Sample& s : kSamples) {
    const std::string subj = "tag " + std::to_string(++tag);
    XMSG h = QuimbHeader(s.to, s.attr, s.from, subj.c_str());
    h.date_written = DaysAgo(s.written_days);
    std::memset(&h.date_arrived, 0, sizeof h.date_arrived);
    if (s.arrived_days >= 0) h.date_arrived = DaysAgo(s.arrived_days);
    SC_TIME(&h.date_written, reinterpret_cast<char*>(h.ftsc_date));
    ASSERT_EQ(QuimbAdd(area, h, "", "text\r"), 0);
  }
}

int TagOf(MSG* area, dword n) {
  QuimbMessage m;
  if (!QuimbRead(area, n, &m)) return -1;
  return std::atoi(reinterpret_cast<const char*>(m.header.subj) + 4);
}

struct Filters {
  const char* name;
  dword filters;
  dword days, keep, attr;
  const char *from, *to;
  std::set<int> killed;
};

const Filters kCases[] = {
    {"older_than", PURGE_OLDER_THAN, 30, 0, 0, nullptr, nullptr, {1, 2}},
    {"older_than_keep", PURGE_OLDER_THAN | PURGE_KEEP, 30, 3, 0, nullptr, nullptr, {1}},
    {"keep_alone", PURGE_KEEP, 0, 1, 0, nullptr, nullptr, {1, 2, 3}},
    {"keep_more_than_all", PURGE_KEEP, 0, 9, 0, nullptr, nullptr, {}},
    {"received_private", PURGE_RECEIVED_PRIVATE, 0, 0, 0, nullptr, nullptr, {1, 4}},
    {"from_whole_name", PURGE_FROM, 0, 0, 0, "BOB BROWN", nullptr, {1, 4}},
    {"to", PURGE_TO, 0, 0, 0, nullptr, "aNN", {1, 2}},
    {"attr_all_bits", PURGE_ATTR, 0, 0, ATTR_PRIVATE | ATTR_LOCAL, nullptr, nullptr, {4}},
    {"from_and_older", PURGE_FROM | PURGE_OLDER_THAN, 30, 0, 0, "bob brown", nullptr, {1}},
    {"keep_and_received_private",
     PURGE_KEEP | PURGE_RECEIVED_PRIVATE,
     0,
     1,
     0,
     nullptr,
     nullptr,
     {1}},
};

struct Kind {
  const char* name;
  word type;
};

class PurgeTest : public ::testing::TestWithParam<std::tuple<Kind, Filters>> {
 protected:
  void SetUp() override {
    reliability::StartLibrary();
    type_ = std::get<0>(GetParam()).type;
    path_ = dir_ / "area";
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_CREATE, type_);
    ASSERT_NE(a, nullptr);
    Fill(a);
    // The *.MSG echo area gets its mark message (private and received).
    ASSERT_EQ(a->api->SetHighWater(a, a->high_msg), 0);
    ASSERT_EQ(a->api->CloseArea(a), 0);
  }

  // The tags left in the area, and the mark message when there is one.
  std::set<int> Left(bool* mark) {
    MSG* a = MSGOPENAREA(path_.c_str(), AREAMODE_EXISTING, type_);
    std::set<int> tags;
    *mark = false;
    for (dword n = 1; a && n <= a->high_msg; ++n) {
      QuimbMessage m;
      if (!QuimbRead(a, n, &m)) continue;
      if (std::strncmp(reinterpret_cast<const char*>(m.header.subj), "tag ", 4) == 0)
        tags.insert(TagOf(a, n));
      else
        *mark = true;
    }
    if (a) MSGDISCARDAREA(a);
    return tags;
  }

  TempDir dir_;
  std::string path_;
  word type_ = 0;
};

TEST_P(PurgeTest, KillsWhatMatchesEveryFilter) {
  const Filters& f = std::get<1>(GetParam());
  for (const bool dry : {true, false}) {
    MSGMAINTOPTS o{};
    o.flags = dry ? MAINT_DRY_RUN : 0;
    o.filters = f.filters;
    o.older_than_days = f.days;
    o.keep = f.keep;
    o.attr_mask = f.attr;
    o.from = f.from;
    o.to = f.to;
    o.now = kNow;
    std::set<int> chosen;
    o.chosen = [](void* ctx, MSG* area, dword number) {
      static_cast<std::set<int>*>(ctx)->insert(TagOf(area, number));
    };
    o.chosen_ctx = &chosen;
    MSGMAINTRESULT r;
    ASSERT_EQ(MSGPURGEAREA(path_.c_str(), type_, &o, nullptr, nullptr, &r), 0) << dry;
    EXPECT_EQ(chosen, f.killed) << (dry ? "dry run" : "purge");
    EXPECT_EQ(r.killed, f.killed.size());
    EXPECT_EQ(r.kept, 4 - f.killed.size());
    bool mark;
    std::set<int> expect = {1, 2, 3, 4};
    if (!dry)
      for (int t : f.killed) expect.erase(t);
    EXPECT_EQ(Left(&mark), expect);
    EXPECT_EQ(mark, (type_ & AREA_QUIMB) == 0);
  }
  EXPECT_TRUE(reliability::CheckArea(path_, type_).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PurgeTest,
    ::testing::Combine(::testing::Values(Kind{"quimb", AREA_QUIMB},
                                         Kind{"sdm_echo", AREA_SDM | AREA_ECHO}),
                       ::testing::ValuesIn(kCases)),
    [](const ::testing::TestParamInfo<PurgeTest::ParamType>& i) {
      return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
    });

void FilledBase(const std::string& path) {
  reliability::StartLibrary();
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(a, nullptr);
  Fill(a);
  ASSERT_EQ(a->api->CloseArea(a), 0);
}

TEST(Purge, RefusesWithoutAFilter) {
  TempDir dir;
  const std::string path = dir / "q";
  ASSERT_NO_FATAL_FAILURE(FilledBase(path));
  const std::string sqd = ReadFile(path + ".sqd");
  EXPECT_EQ(MSGPURGEAREA(path.c_str(), AREA_QUIMB, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(msgbaseerr, ERR_UNSUPPORTED);
  EXPECT_EQ(ReadFile(path + ".sqd"), sqd);

  const RunResult none = Msgarea({"purge", path, "quimb"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("filter"), std::string::npos);
}

// The JSON list numbers the messages as they were before the purge, each
// as `list --json` gives it; --pack packs afterwards.
TEST(Purge, JsonListsTheKilledAsListDoes) {
  TempDir dir;
  const std::string path = dir / "q";
  ASSERT_NO_FATAL_FAILURE(FilledBase(path));
  const std::string listed = Msgarea({"list", path, "quimb", "--json"}).out;
  const std::vector<std::string> lines = Lines(listed);
  ASSERT_EQ(lines.size(), 6u);  // [ four records ]
  auto record = [&](int n) {
    std::string l = lines[static_cast<std::size_t>(n)];
    return l.back() == ',' ? l.substr(0, l.size() - 1) : l;
  };

  const RunResult r = Msgarea({"purge", path, "quimb", "--to", "ANN", "--json", "--pack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(IsValidJson(r.out)) << r.out;
  EXPECT_EQ(r.out, "{\"killed\": [\n" + record(1) + ",\n" + record(2) + "\n], \"count\": 2}\n");
  EXPECT_EQ(reliability::CheckArea(path, AREA_QUIMB).size(), 0u);
  const std::string sqd = ReadFile(path + ".sqd");
  EXPECT_EQ(RawBaseHeader(sqd).free_head, 0u);  // packed
  EXPECT_EQ(RawBaseHeader(sqd).msg_count, 2u);
}

// The text list is list's lines, lowest number first, before the pack's
// report and the count.
TEST(Purge, TextListsTheKilledBeforeThePack) {
  TempDir dir;
  const std::string path = dir / "q";
  ASSERT_NO_FATAL_FAILURE(FilledBase(path));
  const std::vector<std::string> listed = Lines(Msgarea({"list", path, "quimb"}).out);
  ASSERT_EQ(listed.size(), 4u);

  const RunResult r = Msgarea({"purge", path, "quimb", "--received-private", "--pack"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], listed[0]);
  EXPECT_EQ(lines[1], listed[3]);
  EXPECT_EQ(lines[2].rfind("note: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "2 messages killed");
}

// purge lists what it kills as list does, line for line and record for
// record, in every kind, from the purge's own read: control information
// (a charset among it) included.  Among the charsets: one that does not
// keep ASCII as it is, and a first charset line iconv does not know (the
// default holds then, whatever later lines say).
class PurgeListTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(
    EveryKind, PurgeListTest, ::testing::Values("*.msg", "quimb", "jam"), [](const auto& info) {
      return std::string(info.param[0] == 'q' ? "Quimb" : info.param[0] == 'j' ? "Jam" : "Sdm");
    });

TEST_P(PurgeListTest, ListsTheKilledAsListDoes) {
  for (const bool json : {false, true}) {
    TempDir dir;
    const std::string area = dir / "area";
    ASSERT_EQ(Msgarea({"create", area, GetParam()}).status, 0);
    const std::vector<std::vector<std::string>> posts = {
        {"--to", "Ann", "--subj", "caf\xe9", "--ctrl", "CHRS: LATIN-1 2", "--ctrl",
         "MSGID: 1:2/3 0badcafe"},
        {"--to", "Bob", "--subj", "kept"},
        {"--to", "ann", "--from", "Z\xfcrich", "--ctrl", "CHRS: LATIN-1 2", "--text", "a\rb"},
        {"--to", "ANN", "--subj", "a+AAk-b", "--ctrl", "CHRS: UTF-7 2"},
        {"--to", "Ann", "--subj", "\xe9t\xe9", "--ctrl", "PID: x", "--ctrl", "CHRS: NOSUCH 2",
         "--ctrl", "CHRS: LATIN-1 2"},
    };
    const std::vector<std::size_t> killed = {0, 2, 3, 4};
    for (const auto& post : posts) {
      std::vector<std::string> args = {"post", area, GetParam()};
      args.insert(args.end(), post.begin(), post.end());
      ASSERT_EQ(Msgarea(args).status, 0);
    }
    std::vector<std::string> list = {"list", area, GetParam()};
    std::vector<std::string> purge = {"purge", area, GetParam(), "--to", "ANN"};
    if (json) {
      list.push_back("--json");
      purge.push_back("--json");
    }
    const std::vector<std::string> listed = Lines(Msgarea(list).out);
    const RunResult r = Msgarea(purge);
    EXPECT_EQ(r.status, 0) << r.err;
    // The last message is among the killed, so its record ends both lists.
    ASSERT_EQ(listed.size(), json ? posts.size() + 2 : posts.size());  // JSON: [ records ]
    std::string expected = json ? "{\"killed\": [\n" : "";
    for (const std::size_t k : killed) expected += listed[json ? k + 1 : k] + "\n";
    expected += json ? "], \"count\": 4}\n" : "4 messages killed\n";
    EXPECT_EQ(r.out, expected);
    // Plain ASCII that UTF-7 reads as a tab is decoded, not shown as stored.
    if (!json) {
      EXPECT_NE(r.out.find("\ta?b\t"), std::string::npos) << r.out;
    }
  }
}

// A caller of the fuller callback is handed what a read of the message
// finds; one built before it (its record ends at chosen_ctx) is only
// called back through chosen, and nothing past its record is read.
TEST(Purge, TheFullerCallbackIsHandedWhatAReadFinds) {
  TempDir dir;
  const std::string path = dir / "q";
  reliability::StartLibrary();
  MSG* a = MSGOPENAREA(path.c_str(), AREAMODE_CREATE, AREA_QUIMB);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Ann", 0, "Bob", "one"), "\x01MSGID: 1:2/3 1", "text\r"), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("Cy"), "", "kept"), 0);
  ASSERT_EQ(QuimbAdd(a, QuimbHeader("ann", 0, "Dan", "three"), "", "longer text\r"), 0);
  std::vector<QuimbMessage> before(4);
  std::vector<UMSGID> uids(4);
  for (dword n = 1; n <= 3; ++n) {
    ASSERT_TRUE(QuimbRead(a, n, &before[n]));
    uids[n] = a->api->MsgnToUid(a, n);
  }
  ASSERT_EQ(a->api->CloseArea(a), 0);

  struct Seen {
    std::vector<dword> numbers, announced;
    int mismatches = 0;
    const std::vector<QuimbMessage>* before;
    const std::vector<UMSGID>* uids;
  } seen{{}, {}, 0, &before, &uids};
  MSGMAINTOPTS o{};
  o.flags = MAINT_DRY_RUN;
  o.filters = PURGE_TO;
  o.to = "ANN";
  o.chosen = [](void* ctx, MSG*, dword n) { static_cast<Seen*>(ctx)->numbers.push_back(n); };
  o.chosen_ctx = &seen;
  // Without the flag, the record is copied only as far as chosen_ctx.
  std::vector<unsigned char> old(offsetof(MSGMAINTOPTS, chosen_message));
  std::memcpy(old.data(), &o, old.size());
  const auto* old_opts = reinterpret_cast<const MSGMAINTOPTS*>(old.data());
  ASSERT_EQ(MSGPURGEAREA(path.c_str(), AREA_QUIMB, old_opts, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(seen.numbers, (std::vector<dword>{3, 1}));

  seen.numbers.clear();
  o.flags = MAINT_WITH_CHOSEN_MESSAGE;
  o.chosen_message = [](void* ctx, MSG*, const MSGPURGEMESSAGE* m) {
    auto* s = static_cast<Seen*>(ctx);
    s->announced.push_back(m->number);
    const QuimbMessage& b = (*s->before)[m->number];
    const std::string ctrl = b.ctrl.substr(0, b.ctrl.find('\0'));
    if (std::memcmp(m->header, &b.header, sizeof b.header) != 0 || ctrl != m->ctrl ||
        m->ctrl_len != ctrl.size() || m->text_len != b.text.size() ||
        m->uid != (*s->uids)[m->number])
      ++s->mismatches;
  };
  MSGMAINTRESULT r;
  ASSERT_EQ(MSGPURGEAREA(path.c_str(), AREA_QUIMB, &o, nullptr, nullptr, &r), 0);
  EXPECT_EQ(seen.numbers, (std::vector<dword>{3, 1}));
  EXPECT_EQ(seen.announced, (std::vector<dword>{3, 1}));
  EXPECT_EQ(seen.mismatches, 0);
  EXPECT_EQ(r.killed, 2u);
}

}  // namespace
}  // namespace purlex::testing
