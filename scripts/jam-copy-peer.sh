#!/bin/sh
# Checks with a real JAM program that the bases msgarea copy writes read
# well: a JAM-to-JAM copy of the peer's own base is served exactly as the
# original, and a base whose reply chains the library laid (copied from a
# Quimb base) takes the peer's own replies onto the ends of those chains.
#
# The peer is jamnntpd, 32-bit build, as in scripts/jam-fixtures.sh (see
# there for installing it); it runs only in a network namespace that has
# nothing but loopback and is stopped by its process id.
#
# usage: scripts/jam-copy-peer.sh BUILD_DIR [JAMNNTPD]
# Prints what differs and exits 1 when a check fails.  CI does not run it.
set -eu
build=$(cd "$1" && pwd)
server=${2:-/usr/sbin/jamnntpd}
here=$(cd "$(dirname "$0")/.." && pwd)
msgarea=$build/tools/msgarea
work=$(mktemp -d /tmp/purlex-jamcopy-XXXXXX)
trap 'rm -rf "$work"' EXIT

for ext in jhr jdt jdx jlr; do cp "$here/tests/jam/fixtures/peer.$ext" "$work/peer.$ext"; done
"$msgarea" copy "$work/peer" jam "$work/copy" jam > /dev/null
# 1 answered by 2, 3 and 4; 4 answered by 5; through Quimb into JAM.
for n in 1 2 3 4 5; do
  case $n in
    1) links='"replies": [2, 3, 4]' ;;
    4) links='"replyto": 1, "replies": [5]' ;;
    5) links='"replyto": 4' ;;
    *) links='"replyto": 1' ;;
  esac
  printf '{"uid": %s, "attr": 256, "from": "Ann", "to": "All", "subj": "Thread %s", "orig": "2:250/1", "dest": "0:0/0", "date": "05 Dec 26  10:00:00", %s, "ctrl": ["MSGID: 2:250/1 0000000%s"], "text": "Text %s\\r"}\n' \
    "$n" "$n" "$links" "$n" "$n"
done > "$work/thread.jsonl"
"$msgarea" import "$work/thread" quimb "$work/thread.jsonl" > /dev/null
"$msgarea" copy "$work/thread" quimb "$work/chain" jam > /dev/null

cat > "$work/groups" <<CONF
test.peer  A 2:250/1 $work/peer
test.copy  A 2:250/1 $work/copy
test.chain A 2:250/1 $work/chain
CONF
echo "127.0.0.1 A A" > "$work/allow"
echo 'tester secret A A "Test User"' > "$work/users"

cat > "$work/client.py" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("no server")
f = s.makefile("rb")
def line():
    return f.readline().decode("latin-1").rstrip("\r\n")
def cmd(text):
    s.sendall(text.encode("latin-1") + b"\r\n")
    return line()
def block():
    lines = []
    while True:
        l = line()
        if l == ".":
            return lines
        lines.append(l[1:] if l.startswith("..") else l)
def articles(group):
    r = cmd("GROUP " + group).split()
    out = ["count %s low %s high %s" % (r[1], r[2], r[3])]
    for n in range(int(r[2]), int(r[3]) + 1):
        r = cmd("ARTICLE %d" % n)
        out.append("-- article %d" % n)
        out += block() if r.startswith("220") else ["absent: " + r]
    return [l.replace(group, "GROUP") for l in out if not l.startswith("Path:")]
line()
assert cmd("AUTHINFO USER tester").startswith("381")
assert cmd("AUTHINFO PASS secret").startswith("281")
with open("peer.txt", "w") as o: o.write("\n".join(articles("test.peer")) + "\n")
with open("copy.txt", "w") as o: o.write("\n".join(articles("test.copy")) + "\n")
# The peer answers 1 and 4 of the chained base.
for parent in (1, 4):
    assert cmd("POST").startswith("340")
    s.sendall(("From: Test User <t@example.org>\r\nNewsgroups: test.chain\r\n"
               "Subject: Re: Thread\r\nReferences: <%d$test.chain@JamNNTPd>\r\n\r\n"
               "Peer reply.\r\n.\r\n" % parent).encode())
    r = line()
    assert r.startswith("240"), r
with open("chain.txt", "w") as o: o.write("\n".join(articles("test.chain")) + "\n")
cmd("QUIT")
PY

cd "$work"
unshare -n sh -c '
  ip link set lo up
  "$1" -p 5120 -g groups -a allow -u users -l log -noecholog -notearline &
  pid=$!
  python3 client.py 5120; status=$?
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  exit $status' sh "$server"

status=0
if ! diff -u peer.txt copy.txt; then
  echo "jam-copy-peer: the copy is not served as the original" >&2
  status=1
fi
# The peer's replies (6 to 1, 7 to 4) go at the ends of the chains the
# library laid: 1 -> 2, 3, 4, 6 and 4 -> 5, 7.
want='1: 2 3 4 6
4: 5 7'
got=$("$msgarea" export "$work/chain" jam | python3 -c '
import json, sys
for l in sys.stdin:
    m = json.loads(l)
    r = [str(x) for x in m["replies"] if x]
    if r: print("%d: %s" % (m["number"], " ".join(r)))')
if [ "$got" != "$want" ]; then
  printf 'jam-copy-peer: chains after the peer replied:\n%s\nwanted:\n%s\n' "$got" "$want" >&2
  status=1
fi
"$msgarea" check "$work/chain" jam > /dev/null || { echo "jam-copy-peer: check failed" >&2; status=1; }
[ $status -ne 0 ] || echo "jam-copy-peer: the copy is served as the original; the peer's replies joined our chains"
exit $status
