// Reply chains as real bases keep them: a message's first reply in its
// reply_1st, each further reply in the reply_next of the one before.  A
// change rewrites whole fixed headers in place, in an order that never
// makes a loop, so that a crash between two of them leaves at worst a
// reply that no chain reaches.
#include "msgbase/handles.h"
#include "msgbase/jam/jam_internal.h"

namespace purlex::jam {
namespace {

using Chain = MemArray<std::uint32_t>;

// The fixed header of n when n has one that may be linked: false for 0, a
// number without a header, and one whose header cannot be read.
bool Member(MSG* area, std::uint32_t n, MsgHeader* h, std::uint32_t* offset) {
  if (n == 0) return false;
  ErrorKeeper keep;
  return FixedHeaderOf(area, n, h, offset) == 0;
}

int PutFixed(MSG* area, const MsgHeader& h, std::uint32_t offset) {
  unsigned char image[kFixedHeaderSize];
  EncodeMsgHeader(h, image);
  return WriteAt(St(area), kJhr, image, sizeof image, offset);
}

bool Holds(const std::uint32_t* first, std::size_t count, std::uint32_t n) {
  for (std::size_t i = 0; i < count; ++i)
    if (first[i] == n) return true;
  return false;
}
bool Holds(const Chain& c, std::uint32_t n) { return Holds(c.data(), c.size(), n); }

bool Push(Chain* c, std::uint32_t n) {
  if (c->PushBack(n)) return true;
  SetError(ERR_NO_MEMORY);
  return false;
}

// The chain from first along reply_next, up to 0, stop, a number without
// a header, or the first number met twice: a loop is found by Brent's
// method, and the chain is cut where it closes.
int ChainFrom(MSG* area, std::uint32_t first, std::uint32_t stop, Chain* out) {
  out->Clear();
  MsgHeader h;
  std::uint32_t offset;
  if (first == stop || !Member(area, first, &h, &offset)) return 0;
  if (!Push(out, first)) return -1;
  std::uint32_t tortoise = first;
  std::size_t power = 1, lam = 1;
  for (std::uint32_t n = h.reply_next; n != 0 && n != stop; n = h.reply_next) {
    if (n == tortoise) {
      if (!Push(out, n)) return -1;
      std::size_t mu = 0;
      while ((*out)[mu] != (*out)[mu + lam]) ++mu;
      out->Resize(mu + lam);
      return 0;
    }
    if (!Member(area, n, &h, &offset)) break;
    if (!Push(out, n)) return -1;
    if (power == lam) {
      tortoise = n;
      power *= 2;
      lam = 0;
    }
    ++lam;
  }
  return 0;
}

// Sets one link of message n: its reply_1st, or its reply_next.
int SetLink(MSG* area, std::uint32_t n, bool first, std::uint32_t value) {
  MsgHeader h;
  std::uint32_t offset;
  if (!Member(area, n, &h, &offset)) return 0;
  std::uint32_t& link = first ? h.reply_1st : h.reply_next;
  if (link == value) return 0;
  link = value;
  St(area).chain_written = true;
  return PutFixed(area, h, offset);
}

// Takes n out of the chain of parent, when it is in it: the link that
// named n names what followed n.  1 when n was in it, 0 when not, -1.
int Unchain(MSG* area, std::uint32_t n, std::uint32_t parent) {
  MsgHeader p;
  std::uint32_t offset;
  if (parent == 0 || parent == n || !Member(area, parent, &p, &offset)) return 0;
  Chain chain;
  if (ChainFrom(area, p.reply_1st, parent, &chain) != 0) return -1;
  for (std::size_t k = 0; k < chain.size(); ++k) {
    if (chain[k] != n) continue;
    const std::uint32_t after = k + 1 < chain.size() ? chain[k + 1] : 0;
    const int r =
        k == 0 ? SetLink(area, parent, true, after) : SetLink(area, chain[k - 1], false, after);
    return r == 0 ? 1 : -1;
  }
  return 0;
}

// The chain a write asks for: the replies that have a header, each once,
// never self; when XMSG is full, the rest of the chain as it stands.
int WantedChain(MSG* area, std::uint32_t self, const WantedLinks& want, const Chain& now,
                Chain* out) {
  out->Clear();
  for (const std::uint32_t r : want.replies) {
    MsgHeader h;
    std::uint32_t offset;
    if (r == 0 || r == self || Holds(*out, r)) continue;
    if (!Holds(now, r) && !Member(area, r, &h, &offset)) continue;
    if (!Push(out, r)) return -1;
  }
  const std::size_t listed = out->size();
  if (listed < MAX_REPLY) return 0;
  for (std::size_t k = MAX_REPLY; k < now.size(); ++k)
    if (!Holds(out->data(), listed, now[k]) && !Push(out, now[k])) return -1;
  return 0;
}

bool SameChain(const Chain& a, const Chain& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Lays the chain next in place of now: replies new to it leave the chain
// they were in, then the links are set from the last reply back to the
// first (each one names a reply whose own way on is already final), and
// the replies left out end no chain.  The caller's header comes last.
int Relay(MSG* area, const Chain& now, const Chain& next) {
  const std::size_t listed = next.size() < MAX_REPLY ? next.size() : MAX_REPLY;
  for (std::size_t i = 0; i < listed; ++i) {
    MsgHeader h;
    std::uint32_t offset;
    if (Holds(now, next[i]) || !Member(area, next[i], &h, &offset)) continue;
    if (Unchain(area, next[i], h.reply_to) < 0) return -1;
  }
  for (std::size_t i = next.size(); i-- > 0;)
    if (SetLink(area, next[i], false, i + 1 < next.size() ? next[i + 1] : 0) != 0) return -1;
  for (std::size_t k = 0; k < now.size(); ++k) {
    const bool kept = Holds(next.data(), listed, now[k]) || (k >= MAX_REPLY && listed == MAX_REPLY);
    if (!kept && SetLink(area, now[k], false, 0) != 0) return -1;
  }
  return 0;
}

}  // namespace

int LayChains(MSG* area, std::uint32_t self, const MsgHeader* old_h, const WantedLinks& want,
              MsgHeader* new_h, bool* join) {
  *join = false;
  new_h->reply_to = want.reply_to;
  // Its place in its parent's chain: kept, unless it leaves that chain.
  new_h->reply_next = old_h ? old_h->reply_next : 0;
  if (!old_h || old_h->reply_to != want.reply_to) {
    const int left = old_h ? Unchain(area, self, old_h->reply_to) : 0;
    if (left < 0) return -1;
    if (left > 0) new_h->reply_next = 0;
    *join = want.reply_to != 0 && want.reply_to != self;
  }
  Chain now, next;
  if (old_h && ChainFrom(area, old_h->reply_1st, self, &now) != 0) return -1;
  if (WantedChain(area, self, want, now, &next) != 0) return -1;
  if (!SameChain(now, next) && Relay(area, now, next) != 0) return -1;
  new_h->reply_1st = next.empty() ? 0 : next[0];
  return 0;
}

int JoinParent(MSG* area, std::uint32_t self, std::uint32_t parent, bool fresh) {
  JamAreaState& st = St(area);
  MsgHeader p;
  std::uint32_t offset;
  if (!Member(area, parent, &p, &offset)) return 0;
  const bool others_moved = st.chain_written;
  std::uint32_t last = 0;
  MsgHeader h;
  const auto& end = st.chain_end;
  // Our own last append, when nothing changed since: the new number is in
  // no chain, and the chain ends where we left it unless its end moved on.
  if (fresh && !others_moved && end.parent == parent && end.counter == st.base.mod_counter &&
      Member(area, end.last, &h, &offset) && h.reply_next == 0)
    last = end.last;
  if (last == 0 && p.reply_1st != 0) {
    Chain chain;
    if (ChainFrom(area, p.reply_1st, parent, &chain) != 0) return -1;
    if (Holds(chain, self)) return 0;
    if (!chain.empty()) last = chain[chain.size() - 1];
  }
  // Its own link first: what it named before is no part of this chain.
  if (!fresh && SetLink(area, self, false, 0) != 0) return -1;
  const int r = last == 0 ? SetLink(area, parent, true, self) : SetLink(area, last, false, self);
  if (r != 0) return -1;
  st.chain_end.parent = parent;
  st.chain_end.last = self;
  return 1;
}

}  // namespace purlex::jam
