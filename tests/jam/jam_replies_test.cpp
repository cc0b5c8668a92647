// Reply chains stay sound whatever order links are set in: replies before
// their original knows them, originals that list replies first, replies
// that move, numbers written anew, a loop another program left.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/testlib/jam_fixture.h"

namespace {

using namespace purlex::testing;

// Message numbers as they stand in a header, 0 for none: the message it answers, its first reply,
// and the next reply to the same original.
struct Links {
  std::uint32_t to, first, next;
  bool operator==(const Links& o) const { return to == o.to && first == o.first && next == o.next; }
};

// One write: message n's reply_to and (when given) its replies, through
// a rewrite, or a create over the number when `replace`.
struct Op {
  dword n;
  // Absent leaves the field as it was read; 0 is a value of its own and makes the message answer
  // nothing.
  std::optional<dword> replyto;
  std::optional<std::vector<dword>> replies;
  bool replace = false;
};

class JamRepliesTest : public JamTest {
 protected:
  // Reads the closed files' own bytes, not through the library. An index record takes 8 bytes with
  // the header's offset in its second word, so message 4's is read at 3 * 8 + 4 = 28.
  Links RawLinks(dword n) {
    const std::uint32_t at = RawU32(Jdx(), (n - 1) * 8 + 4);
    const std::string jhr = Jhr();
    return {RawU32(jhr, at + 24), RawU32(jhr, at + 28), RawU32(jhr, at + 32)};
  }
  void Apply(MSG* a, const Op& op) {
    MSGH* m = a->api->OpenMsg(a, op.replace ? MSGMODE_CREATE : MSGMODE_READWRITE, op.n);
    ASSERT_NE(m, nullptr) << op.n;
    XMSG h = JamHeader(("To" + std::to_string(op.n)).c_str());
    // A rewrite starts from the stored header, so whatever the Op leaves out is written back
    // unchanged; a create starts from the fresh one.
    if (!op.replace) {
      ASSERT_NE(a->api->ReadMsg(m, &h, 0, 0, nullptr, 0, nullptr), MSGBASE_FAILED);
    }
    if (op.replyto) h.replyto = *op.replyto;
    if (op.replies) {
      // Cleared first, or a list shorter than the stored one would keep its old tail: 4, 2 over 2,
      // 3, 4 would read 4, 2, 4.
      std::memset(h.replies, 0, sizeof h.replies);
      for (std::size_t i = 0; i < op.replies->size(); ++i) h.replies[i] = (*op.replies)[i];
    }
    std::string text = "new\r";
    EXPECT_EQ(
        a->api->WriteMsg(m, 0, &h, op.replace ? reinterpret_cast<byte*>(text.data()) : nullptr,
                         op.replace ? 4 : 0, op.replace ? 4 : 0, 0, nullptr),
        0)
        << msgbaseerr;
    a->api->CloseMsg(m);
  }
};

// 2, 3 and 4 answer 1 (set one after the other): 1 -> 2 -> 3 -> 4.
const std::vector<Op> kThread = {{2, 1, {}}, {3, 1, {}}, {4, 1, {}}};

TEST_F(JamRepliesTest, ChainsStaySoundInAnyOrderLockedOrNot) {
  // Each row starts from a new base of five messages. In the row of unclean lists, 1, 3, 3, 9, 2
  // on message 1 loses the 1 (itself), the second 3 and the 9 (no such message), which leaves 1 ->
  // 3 -> 2. Being listed does not set a message's reply_to, so that field stays 0 there.
  struct Case {
    const char* what;
    std::vector<Op> ops;
    Links want[5];  // messages 1..5
    bool loop_after_thread = false;
  } cases[] = {
      {"replies set before the original knows them",
       kThread,
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}, {0, 0, 0}}},
      {"the original lists its replies first, in its own order",
       {{1, {}, std::vector<dword>{4, 2, 3}}, {3, 1, {}}},
       {{0, 4, 0}, {0, 0, 3}, {1, 0, 0}, {0, 0, 2}, {0, 0, 0}}},
      {"a shorter list reorders the chain and ends the reply left out",
       {kThread[0], kThread[1], kThread[2], {1, {}, std::vector<dword>{4, 2}}},
       {{0, 4, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 2}, {0, 0, 0}}},
      {"a reply that answers another message moves to its chain",
       {kThread[0], kThread[1], kThread[2], {3, 5, {}}},
       {{0, 2, 0}, {1, 0, 4}, {5, 0, 0}, {1, 0, 0}, {0, 3, 0}}},
      {"a list takes a reply out of the chain it was in",
       {kThread[0], kThread[1], kThread[2], {5, {}, std::vector<dword>{3}}},
       {{0, 2, 0}, {1, 0, 4}, {1, 0, 0}, {1, 0, 0}, {0, 3, 0}}},
      {"a number written anew keeps its place while it answers the same",
       {kThread[0], kThread[1], kThread[2], {3, 1, {}, true}},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 0}, {0, 0, 0}}},
      {"a number written anew as no reply leaves the chain",
       {kThread[0], kThread[1], kThread[2], {3, 0, {}, true}},
       {{0, 2, 0}, {1, 0, 4}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}}},
      {"lists naming the message itself, twice, or nothing are cleaned",
       {{1, {}, std::vector<dword>{1, 3, 3, 9, 2}}},
       {{0, 3, 0}, {0, 0, 0}, {0, 0, 2}, {0, 0, 0}, {0, 0, 0}}},
      {"a loop left by another program is cut by the next reply",
       {{5, 1, {}}},
       {{0, 2, 0}, {1, 0, 3}, {1, 0, 4}, {1, 0, 5}, {1, 0, 0}},
       true},
  };
  for (const bool locked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (locked ? ", locked" : ", unlocked"));
      MakeBase(5);
      if (c.loop_after_thread) {
        MSG* a = Open(AREAMODE_EXISTING);
        ASSERT_NE(a, nullptr);
        for (const Op& op : kThread) Apply(a, op);
        Close(a);
        // Offset 32 in the header is its next field, so the chain now runs 2 -> 3 -> 4 -> 2.
        // Setting 5 to answer 1 must then stop at 4 and hang 5 there.
        PatchU32(path_ + ".jhr", RawU32(Jdx(), 3 * 8 + 4) + 32, 2);  // 4 -> 2
      }
      MSG* a = Open(AREAMODE_EXISTING);
      ASSERT_NE(a, nullptr);
      if (locked) {
        ASSERT_EQ(a->api->Lock(a), 0);
      }
      for (const Op& op : c.ops) Apply(a, op);
      if (locked) {
        ASSERT_EQ(a->api->Unlock(a), 0);
      }
      Close(a);
      for (dword n = 1; n <= 5; ++n) EXPECT_EQ(RawLinks(n), c.want[n - 1]) << "message " << n;
      // What a reader sees of the chain agrees.
      a = Open(AREAMODE_READONLY);
      ASSERT_NE(a, nullptr);
      for (dword n = 1; n <= 5; ++n) {
        QuimbMessage m;
        ASSERT_TRUE(QuimbRead(a, n, &m));
        // Follows first and then next through the wanted links to get the list a reader should
        // see. For the row listed 4, 2, 3: first is 4, its next 2, its next 3, then 0. Once r is 0
        // it stays 0, so the slots left over must be empty.
        std::uint32_t r = c.want[n - 1].first;
        for (int i = 0; i < MAX_REPLY; ++i) {
          EXPECT_EQ(dword{m.header.replies[i]}, r) << "message " << n << " reply " << i;
          r = r ? c.want[r - 1].next : 0;
        }
      }
      EXPECT_EQ(MSGDISCARDAREA(a), 0);
    }
  }
}

}  // namespace
