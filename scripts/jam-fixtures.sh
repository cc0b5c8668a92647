#!/bin/sh
# Rebuilds the JAM fixture bases in tests/jam/fixtures from a real JAM
# program, and checks that bases our tools wrote are served right by it.
#
# The peer is jamnntpd, 32-bit build (an NNTP server for JAM bases; its
# 64-bit build is broken), driven as a black box over NNTP:
#   dpkg --add-architecture i386 && apt-get update && apt-get install jamnntpd:i386
# It binds every address, so it runs only inside a network namespace that
# has nothing but loopback, and is stopped by its process id.
#
# usage: scripts/jam-fixtures.sh BUILD_DIR [JAMNNTPD]
#   BUILD_DIR  a build with tools/msgarea and app/purlex (build/release)
#   JAMNNTPD   the server binary (default /usr/sbin/jamnntpd); with another
#              build, the bases go to fixtures/broken-<name> instead
# CI does not run this: the tests read the committed fixtures only.
set -eu
build=$(cd "$1" && pwd)
server=${2:-/usr/sbin/jamnntpd}
here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/tests/jam/fixtures
msgarea=$build/tools/msgarea
purlex=$build/app/purlex
work=$(mktemp -d /tmp/purlex-jamfix-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The server's configuration: one echo area and one local area, every
# right for loopback, one user who may cancel what he posted.
cat > "$work/groups" <<CONF
test.echo  A 2:250/1 $work/echo
test.ours  A 2:250/1 $work/ours
CONF
echo "127.0.0.1 A A" > "$work/allow"
echo 'tester secret A A "Test User"' > "$work/users"
# Texts stay as they are: LATIN-1 both ways, no translation table.
cat > "$work/xlat" <<CONF
read LATIN-1 iso-8859-1
read * iso-8859-1
defaultpost iso-8859-1
post iso-8859-1 LATIN-1
postalias us-ascii iso-8859-1
CONF

# An empty base to post into (the server never creates one), and a base
# written by our own tools: posts, a reply, a private received message
# that purlex then zaps.
"$msgarea" create "$work/echo" jam > /dev/null
"$msgarea" create "$work/ours" jam > /dev/null
post() { "$msgarea" post "$work/ours" 136 "$@" > /dev/null; }
post --from "Ann Author" --to "All" --subj "Made by msgarea" --orig 2:250/9 \
  --date "02 Mar 24  10:11:12" --ctrl "MSGID: 2:250/9 00000001" \
  --text "$(printf 'First line\nSecond line\n--- msgarea\n * Origin: ours (2:250/9)\nSEEN-BY: 250/1 9\n\001PATH: 250/9')"
post --from "Bo Replier" --to "Ann Author" --subj "Re: Made by msgarea" --orig 2:250/8 \
  --date "03 Mar 24  10:11:12" --ctrl "MSGID: 2:250/8 00000002" --ctrl "REPLY: 2:250/9 00000001" \
  --text "$(printf 'AA> First line\nAgreed.\n')"
post --from "Cy Private" --to "Ann Author" --subj "Zap me" --attr 5 --text "gone"
"$purlex" "$work/ours" jam > /dev/null

# The NNTP session: posts, replies, a cancel; then every article of both
# groups as served.
cat > "$work/client.py" <<'PY'
import socket, sys, time
def session(port):
    for _ in range(100):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            time.sleep(0.1)
    sys.exit("no server")
s = session(int(sys.argv[1]))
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
def post(headers, body):
    assert cmd("POST").startswith("340")
    text = "".join(h + "\r\n" for h in headers) + "\r\n" + body.replace("\n", "\r\n")
    s.sendall(text.encode("latin-1") + b"\r\n.\r\n")
    r = line()
    if not r.startswith("240"):
        print("# post refused:", r, file=sys.stderr)
# A broken build may not find what it wrote: the id it would have given.
def msgid(group, n):
    cmd("GROUP " + group)
    if cmd("HEAD %d" % n).startswith("221"):
        for h in block():
            if h.lower().startswith("message-id:"):
                return h.split(":", 1)[1].strip()
    return "<%d$%s@JamNNTPd>" % (n, group)
def main():
  print("# greeting", line(), file=sys.stderr)
  r = cmd("AUTHINFO USER tester"); assert r.startswith("381"), r
  assert cmd("AUTHINFO PASS secret").startswith("281")
  who = "From: Test User <test@example.org>"
  ng = "Newsgroups: test.echo"
  plain = "Content-Type: text/plain; charset=us-ascii"
  post([who, ng, "Subject: First article", plain], "Hello JAM.\nSecond line.\n")
  first = msgid("test.echo", 1)
  post([who, ng, "Subject: Re: First article", "References: " + first, plain],
       "TU> Hello JAM.\nA first reply.\n")
  post([who, ng, "Subject: Doomed", plain], "To be cancelled.\n")
  doomed = msgid("test.echo", 3)
  post([who, ng, "Subject: Re: First article", "References: " + first, plain],
       "A second reply.\n")
  # The cancel is refused by this build ("Article to cancel not found",
  # whatever form the id takes); it is tried so that a build that honours it
  # leaves its DELETED article in the fixture.
  assert cmd("POST").startswith("340")
  s.sendall(("%s\r\n%s\r\nSubject: cancel\r\nControl: cancel %s\r\n\r\nc\r\n.\r\n"
             % (who, ng, doomed)).encode())
  print("# cancel:", line(), file=sys.stderr)
  for group in ("test.echo", "test.ours"):
      r = cmd("GROUP " + group).split()
      print("== group", group, "count", r[1], "low", r[2], "high", r[3])
      for n in range(int(r[2]), int(r[3]) + 1):
          r = cmd("ARTICLE %d" % n)
          if not r.startswith("220"):
              print("-- article", n, "absent:", r)
              continue
          print("-- article", n)
          for l in block():
              print(l)
  cmd("QUIT")
# A broken build may die on what it wrote: what it left is kept.
try:
  main()
except (AssertionError, OSError, IndexError, ValueError) as e:
  print("# the server gave up:", repr(e), file=sys.stderr)
PY

cd "$work"
unshare -n sh -c '
  ip link set lo up
  "$1" -p 5119 -g groups -a allow -u users -x xlat -l log -noecholog -notearline &
  pid=$!
  python3 client.py 5119 > served.txt; status=$?
  kill $pid 2>/dev/null; wait $pid 2>/dev/null || true
  exit $status' sh "$server"

name=peer
[ "$server" = /usr/sbin/jamnntpd ] || name=broken-$(basename "$server")
for ext in jhr jdt jdx jlr; do cp "$work/echo.$ext" "$out/$name.$ext"; done
cp "$work/served.txt" "$out/$name-served.txt"
echo "fixtures: $out/$name.* (articles as served: $name-served.txt)"
