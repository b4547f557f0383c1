#!/usr/bin/env bash
# The real receiver, headless with --dry-run, against an attacker on its network and against
# crashes, inside a private network and mount namespace: 10.77.0.1 (the receiver and the phone) and
# 10.77.0.2-17 (attackers) on the namespace's loopback; TMPDIR is a folder of the run's own.
# Every attack is bounded in count and time; the run takes about two minutes.
#   adversarial.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../../.." && pwd)
build=$(cd "${1:-build}" && pwd)
if [ -z "${CORVANE_ADVERSARIAL_NS:-}" ]; then
  for tool in unshare ip mount openssl python3 zbarimg; do
    command -v "$tool" >/dev/null || { echo "adversarial.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
  done
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  exec unshare "${userns[@]}" -n -m env CORVANE_ADVERSARIAL_NS=1 bash "$0" "$build"
fi

source "$root/scripts/bench-lib.sh"
ip link set lo up
ip addr add "$BENCH_ADDRESS/32" dev lo
ip route add default dev lo
for i in $(seq 2 17); do ip addr add "10.77.0.$i/32" dev lo; done
adversary=$build/tests/adversary
work=$(mktemp -d)
export TMPDIR=$work/tmp
mkdir -p "$TMPDIR"
pids=()
cleanup() {
  stop_receiver
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  umount "$work/main/profiles" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
started=$(date +%s)
failures=0
ok() { echo "ok - $1 ($(( $(date +%s) - started )) s)"; }
fail() { echo "not ok - $1 ($(( $(date +%s) - started )) s)"; failures=$((failures + 1)); }
check() {  # check NAME COMMAND...: the command's own lines, then ok or not ok
  local name=$1
  shift
  if "$@"; then ok "$name"; else fail "$name"; fi
}
kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$RECEIVER_PID/status"; }
link_port() { python3 -c 'import base64, json, sys; d = sys.argv[1].split("data=")[1]; d += "=" * (-len(d) % 4);
print(json.loads(base64.urlsafe_b64decode(d))["url"].split(":")[2].split("/")[0])' "$1"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$RECEIVER_PID/stat"; }
other_phone=9a1d2c3b-4e5f-4a6b-8c7d-0e1f2a3b4c5d

# ---- One receiver (datagram input offered) for the network attacks -------------------------------
data=$work/main
start_receiver "$build" "$data" --transport udp
link=$(wait_link "$data" "")
port=$(link_port "$link")
target="$BENCH_ADDRESS:$port"

# Half-open TLS clients from sixteen addresses: all but the bounded few closed at once.
before=$(kb VmRSS)
"$adversary" half-open --host "$BENCH_ADDRESS" --port "$port" --count 15000 --from 10.77.0.2 --sources 16 \
  --hold 7 >"$work/flood.txt" &
flood=$!
peak=0
while kill -0 "$flood" 2>/dev/null; do
  now=$(kb VmRSS)
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.05
done
flood_status=0
wait "$flood" || flood_status=$?
cat "$work/flood.txt"
sleep 2
echo "# resident memory: $((before / 1024)) MB before, peak $((peak / 1024)) MB, $(($(kb VmRSS) / 1024)) MB 2 s after"
# Judged by what was held, not by how fast the rest went: on a loaded machine the receiver takes a
# few seconds to accept and close 15 000 connections, but only those it holds wait for its time-out.
at_timeout=$(sed -n 's/.*, \([0-9]*\) at its 5 s time-out.*/\1/p' "$work/flood.txt")
check "15 000 half-open TLS clients: at most 64 held to the time-out, the rest closed before, none left open" \
  test "$flood_status" -eq 0 -a "${at_timeout:-99999}" -le 64

# The cipher list: of the suites an ECDSA certificate allows, TLS 1.2 offers only the three AEAD ones.
accepted=()
for suite in $(openssl ciphers -tls1_2 'aECDSA' | tr ':' ' '); do
  if timeout 5 openssl s_client -connect "$target" -tls1_2 -cipher "$suite" </dev/null >/dev/null 2>&1; then
    accepted+=("$suite")
  fi
done
echo "# TLS 1.2 suites accepted: ${accepted[*]}"
check "TLS 1.2: only ECDHE-ECDSA with AES-GCM and ChaCha20-Poly1305" \
  test "$(printf '%s\n' "${accepted[@]}" | sort | tr '\n' ' ')" = \
       "ECDHE-ECDSA-AES128-GCM-SHA256 ECDHE-ECDSA-AES256-GCM-SHA384 ECDHE-ECDSA-CHACHA20-POLY1305 "
check "openssl s_client -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA (CBC) is refused" \
  bash -c "! timeout 5 openssl s_client -connect $target -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA </dev/null >/dev/null 2>&1"
check "openssl s_client with its defaults connects (TLS 1.3, and TLS 1.2)" \
  bash -c "timeout 5 openssl s_client -connect $target </dev/null 2>/dev/null | grep -q 'New, TLSv1.3' &&
           timeout 5 openssl s_client -connect $target -tls1_2 </dev/null 2>/dev/null | grep -q 'New, TLSv1.2'"
check "Python's ssl with its defaults connects, also capped at TLS 1.2" python3 -c '
import socket, ssl, sys
for cap in (None, ssl.TLSVersion.TLSv1_2):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    if cap: context.maximum_version = cap
    with context.wrap_socket(socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)) as s:
        print("# Python ssl:", s.version(), s.cipher()[0])
' "$BENCH_ADDRESS" "$port"

# The WebSocket key must be 16 bytes in base64.
upgrade() {
  printf 'GET /controller HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n' \
    "$target" "$1" | timeout 2 openssl s_client -quiet -connect "$target" 2>/dev/null | head -1 | tr -d '\r' || true
}
bad=$(upgrade x)
good=$(upgrade dGhlIHNhbXBsZSBub25jZQ==)
echo "# Sec-WebSocket-Key x: $bad; a 16-byte key: $good"
check "a Sec-WebSocket-Key that is not 16 bytes is refused with 400" \
  test "$bad" = "HTTP/1.1 400 Bad Request" -a "$good" = "HTTP/1.1 101 Switching Protocols"

# A profiles-list whose id is an escaped lone surrogate ends the connection before any answer.
link=$(wait_link "$data" "")  # the invitation on offer now
check "profiles-list with id \"\\ud800\" over the real executable: 1008 and no answer" \
  "$adversary" lone-surrogate --link "$link"
link=$(wait_link "$data" "$link")

# A burst of 400 frames, read only between batches of 16: every ack of the 256 leases, then 1008.
check "400-frame burst: 255 acks, contiguous, then 1008 at the 257th lease" \
  python3 "$here/burst_phone.py" "$link" 400 16
link=$(wait_link "$data" "$link")

# Forged datagrams at 50 000 a second; the phone plays at 60 frames/s by datagram throughout.
for mode in spoofed before-probe; do
  "$adversary" datagrams --link "$link" "--$mode" --rate 50000 --seconds 5 >"$work/datagrams.txt" &
  phone=$!
  sleep 1.5
  a=$(cpu_ticks)
  sleep 3
  b=$(cpu_ticks)
  datagram_status=0
  wait "$phone" || datagram_status=$?
  cat "$work/datagrams.txt"
  echo "# receiver CPU $(((b - a) * 100 / $(getconf CLK_TCK) / 3)) % of one core during the flood"
  check "datagram flood ($mode): the bound phone's frames keep being answered" test "$datagram_status" -eq 0
  link=$(wait_link "$data" "$link")
done

# Four connections that never say hello, re-opened at once, while the phone reconnects every second.
token=$("$adversary" pair --link "$link")
check "four slot holders against a phone reconnecting every second: every reconnect accepted" \
  "$adversary" slot-holders --link "$link" --token "$token" --rounds 10 --attackers 4
link=$(wait_link "$data" "$link")

# A read-only profile directory: a new phone still pairs, gets its token, and reconnects with it.
mount --bind "$data/profiles" "$data/profiles"
mount -o remount,bind,ro "$data/profiles"
new_token=$("$adversary" pair --link "$link" --phone "$other_phone" 2>&1) || new_token=""
reconnected=$("$adversary" reconnect --link "$link" --phone "$other_phone" --token "${new_token:-none}" 2>&1 || true)
umount "$data/profiles"
remembered=$(python3 -c 'import json, sys; p = json.load(open(sys.argv[1]))["phone"]; print(p["id"] if p else "")' \
  "$data/pairing-identity.json")
gave="nothing"
[ "${#new_token}" -eq 64 ] && gave="a reconnect token"
echo "# read-only profile directory: pairing gave $gave; $reconnected; remembered: $remembered"
check "read-only profile directory: the new phone pairs, is remembered and reconnects" \
  test "${#new_token}" -eq 64 -a "$reconnected" = "reconnect: ready" -a "$remembered" = "$other_phone"
stop_receiver

# ---- The side services --------------------------------------------------------------------------------

# Samples the receiver every 10 ms until the file STOP exists: its open descriptors (the peak) and
# the status record's modification time (the longest pause between two writes).
sample() {
  python3 - "$RECEIVER_PID" "$1" "$2" <<'PY'
import os, sys, time
pid, status, stop = sys.argv[1], sys.argv[2], sys.argv[3]
peak, last, pause, seen = 0, None, 0.0, None
end = time.monotonic() + 60
while not os.path.exists(stop) and time.monotonic() < end:
    try:
        peak = max(peak, len(os.listdir(f"/proc/{pid}/fd")))
        stamp = os.stat(status).st_mtime_ns
    except OSError:
        stamp = seen
    now = time.monotonic()
    if stamp != seen:
        if last is not None: pause = max(pause, now - last)
        seen, last = stamp, now
    time.sleep(0.01)
if last is not None: pause = max(pause, time.monotonic() - last)
print(f"{peak} {pause * 1000:.0f}")
PY
}
rendezvous_port() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["port"])' "$1/oauth-callback.json"; }
wait_file() { for _ in $(seq 1 300); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
callback='corvane-receiver://cloud-auth/callback?code=c&state=s&iss=x'

side=$work/side
wow=$work/wow
mkdir -p "$wow"
snapshot=$(python3 "$root/scripts/fake-reload" "$wow" Hero)
# Links planted where the writers' temporary files were or could be; their target must stay.
mkdir -p "$side/profiles"
echo "the user's own file" >"$work/victim.txt"
for name in profiles/receiver-status.json.tmp profiles/store.json.tmp settings.json.tmp \
            profiles/receiver-status.json.0000000000000000.tmp profiles/store.json.ffffffffffffffff.tmp; do
  ln -s "$work/victim.txt" "$side/$name"
done
BENCH_WOW_DIR=$wow start_receiver "$build" "$side"
link=$(wait_link "$side" "")
wait_file "$side/oauth-callback.json"
listener=$(rendezvous_port "$side")
fds_before=$(ls "/proc/$RECEIVER_PID/fd" | wc -l)

# The callback listener flooded by 1100 connections held open from 16 loopback addresses, re-opened
# as soon as they are closed, while the phone plays at 60 frames/s.
rm -f "$work/stop"
sample "$side/profiles/receiver-status.json" "$work/stop" >"$work/sample.txt" &
sampler=$!
flood_status=0
"$adversary" listener-flood --link "$link" --port "$listener" --count 1100 --sources 16 --seconds 8 \
  >"$work/listener.txt" || flood_status=$?
touch "$work/stop"
wait "$sampler"
cat "$work/listener.txt"
read -r fds_peak status_pause <"$work/sample.txt"
held=$(sed -n 's/.*held at most \([0-9]*\) open at once.*/\1/p' "$work/listener.txt")
echo "# listener flood: descriptors $fds_before before, peak $fds_peak; longest status pause $status_pause ms"
check "callback listener flood: at most 4 held, a few descriptors more, every frame of the phone acked" \
  test "$flood_status" -eq 0 -a "${held:-99}" -le 4 -a "$fds_peak" -le $((fds_before + 16))
link=$(wait_link "$side" "$link")

# CorvaneBridge.lua swapped for a FIFO between the two reads of one sync: the moment the receiver
# has read the file and closed it (inotify), a FIFO takes its place; once the receiver has opened
# the FIFO, the file comes back, and so on until the FIFO has met two reads or 50 s have passed (a
# blocking open of a FIFO never completes, so a receiver that waits there shows no open at all).
# Afterwards nothing may stay wedged: the status record comes again, a phone pairs, and SIGTERM ends
# the run. (In this namespace without name resolution the sync's icon lookups hold up the status
# record for seconds: the longest pause is printed beside a round without FIFO, not judged.)
swap() {  # swap FIFO|none
  python3 - "$snapshot" "$1" <<'PY'
import ctypes, os, select, struct, sys, time
path, fifo = sys.argv[1], sys.argv[2] == "FIFO"
libc = ctypes.CDLL(None, use_errno=True)
IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10
content = open(path, "rb").read()
def put_file():
    with open(path + ".new", "wb") as f:
        f.write(content)
    os.rename(path + ".new", path)
def events(fd, until):
    """The directory's open and close events until the monotonic time `until`; (0, "") when none came."""
    while time.monotonic() < until:
        if not select.select([fd], [], [], 0.1)[0]:
            yield 0, ""
            continue
        data = os.read(fd, 4096)
        at = 0
        while at < len(data):
            _, mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode()
            at += 16 + size
            yield mask, name
hits, end = 0, time.monotonic() + 50
fd = libc.inotify_init()
libc.inotify_add_watch(fd, os.path.dirname(path).encode(), IN_OPEN | IN_CLOSE_NOWRITE)
base = os.path.basename(path)
put_file()
# Each time the receiver has read the regular file, the FIFO takes its place; each time the
# receiver opens the FIFO, or after 15 s without (the swap came after the second read), the file
# comes back, a change that the receiver reads again.
in_place, since = "file", time.monotonic()
for mask, name in events(fd, end):
    if in_place == "file" and name == base and mask & IN_CLOSE_NOWRITE and fifo:
        os.mkfifo(path + ".fifo")
        os.rename(path + ".fifo", path)
        in_place, since = "fifo", time.monotonic()
    elif in_place == "fifo" and ((name == base and mask & IN_OPEN) or time.monotonic() - since > 15):
        hits += 1 if name == base else 0
        put_file()
        in_place = "file"
    if hits == 2 or (not fifo and time.monotonic() > end - 30):
        break
os.close(fd)
put_file()
print(f"# {sys.argv[2]}: the FIFO met {hits} read(s) of the receiver")
PY
}
status_moves() {  # status_moves FILE SECONDS: whether FILE is rewritten within SECONDS
  local before
  before=$(stat -c %Y%N "$1" 2>/dev/null)
  for _ in $(seq 1 $(($2 * 20))); do
    [ "$(stat -c %Y%N "$1" 2>/dev/null)" != "$before" ] && return 0
    sleep 0.05
  done
  return 1
}
pauses=()
for kind in none FIFO; do
  rm -f "$work/stop"
  sample "$side/profiles/receiver-status.json" "$work/stop" >"$work/sample.txt" &
  sampler=$!
  swap "$kind" | tee "$work/swap.txt"
  status_moves "$side/profiles/receiver-status.json" 30 && moving=yes || moving=no
  touch "$work/stop"
  wait "$sampler"
  read -r _ pause <"$work/sample.txt"
  pauses+=("$kind $pause ms")
done
met=$(sed -n 's/.*met \([0-9]*\) read.*/\1/p' "$work/swap.txt")
echo "# longest status pause while the snapshot changes: ${pauses[*]}; after the FIFO swaps the record moves: $moving"
paired=$(timeout 20 "$adversary" pair --link "$link" --phone "$other_phone" 2>&1 | wc -c)
check "a FIFO swapped in for CorvaneBridge.lua between two reads: nothing wedged, the status record comes, a phone pairs" \
  test "${met:-0}" -ge 1 -a "$moving" = yes -a "$paired" -eq 65
victim=$(cat "$work/victim.txt")
check "links planted at the temporary names: never followed, their target unchanged, the status record written" \
  test "$victim" = "the user's own file" -a -s "$side/profiles/receiver-status.json" \
       -a ! -L "$side/profiles/receiver-status.json"

# An empty --oauth-callback= falls back to the positional URI: forwarded (nothing is pending, so refused).
empty_out=$("$build/bin/corvane-receiver" --data-dir "$side" --oauth-callback= "$callback" 2>&1) && empty_status=0 ||
  empty_status=$?
echo "# --oauth-callback= with a positional URI: status $empty_status, $empty_out"
check "an empty --oauth-callback= forwards the positional URI, no usage error" \
  test "$empty_status" -eq 1 -a "$(echo "$empty_out" | head -1)" = \
       "Receiver could not start: Callback was not accepted by the running receiver"

term_start=$(date +%s%N)
kill -TERM "$RECEIVER_PID"
ended=no
for _ in $(seq 1 100); do kill -0 "$RECEIVER_PID" 2>/dev/null || { ended=yes; break; }; sleep 0.05; done
echo "# SIGTERM after the FIFO swaps: ended $ended within $(( ($(date +%s%N) - term_start) / 1000000 )) ms"
check "SIGTERM still ends the receiver after the FIFO swaps" test "$ended" = yes
wait "$RECEIVER_PID" 2>/dev/null || true
RECEIVER_PID=

# kill -9 leaves oauth-callback.json behind; another program then takes its port. The forwarder
# must see that the receiver has ended and send it nothing.
start_receiver "$build" "$side"
wait_link "$side" "" >/dev/null
wait_file "$side/oauth-callback.json"
stale_port=$(rendezvous_port "$side")
kill -9 "$RECEIVER_PID"
wait "$RECEIVER_PID" 2>/dev/null || true
RECEIVER_PID=
python3 - "$stale_port" "$work/squatter.txt" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(8)
s.settimeout(0.2)
got = 0
end = time.monotonic() + 6
open(sys.argv[2], "w").write("listening\n")
while time.monotonic() < end:
    try:
        c, _ = s.accept()
        got += 1
        c.close()
    except socket.timeout:
        pass
open(sys.argv[2], "a").write(f"{got}\n")
PY
squatter=$!
for _ in $(seq 1 100); do grep -q listening "$work/squatter.txt" 2>/dev/null && break; sleep 0.05; done
stale_out=$("$build/bin/corvane-receiver" --data-dir "$side" "$callback" 2>&1) && stale_status=0 || stale_status=$?
wait "$squatter"
reached=$(tail -1 "$work/squatter.txt")
echo "# stale rendezvous file: status $stale_status, $(echo "$stale_out" | head -1); the port's new owner got $reached connection(s)"
check "stale rendezvous file after kill -9: the listener's own sentence, nothing sent to the port's new owner" \
  test "$stale_status" -eq 1 -a "$reached" = 0 -a "$(echo "$stale_out" | head -1)" = \
       "Receiver could not start: Receiver callback listener is unavailable"

# ---- Crashes ----------------------------------------------------------------------------------------

# kill -9 while the receiver starts and loads its key; a key directory an earlier version left.
mkdir -p "$TMPDIR/corvane-tls-Old123"
echo "-----BEGIN PRIVATE KEY-----" >"$TMPDIR/corvane-tls-Old123/key.pem"
for i in $(seq 1 20); do
  "$build/bin/corvane-receiver" --headless --dry-run --data-dir "$work/keys$((i % 4))" --address "$BENCH_ADDRESS" \
    >/dev/null 2>&1 &
  pid=$!
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
start_receiver "$build" "$work/keys0"
wait_link "$work/keys0" "" >/dev/null
stop_receiver
key_files=$(grep -rl 'PRIVATE KEY' "$work" --exclude=pairing-identity.json || true)
echo "# key files outside pairing-identity.json: ${key_files:-none}"
check "kill -9 during key loading: no key file anywhere but pairing-identity.json, the old leftover gone" \
  test -z "$key_files" -a -z "$(ls "$TMPDIR")"

# kill -9 during store writes: the writer's marked lock is removed when a receiver starts.
builtins=$build/bin/BuiltInProfiles.json
crash=$work/crash/profiles
stale=""
for i in $(seq 1 40); do
  "$build/tests/store_crash_writer" "$crash" "$builtins" >"$work/writer.txt" 2>&1 &
  pid=$!
  for _ in $(seq 1 100); do grep -q ready "$work/writer.txt" 2>/dev/null && break; sleep 0.01; done
  sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
  if [ -d "$crash/write.lock" ]; then
    stale=$i
    break
  fi
done
echo "# a kill left write.lock after ${stale:-no} round(s); its owner file: $(cat "$crash/write.lock/receiver-owner.json" 2>/dev/null || echo none)"
start_receiver "$build" "$work/crash"
wait_link "$work/crash" "" >/dev/null
check "kill -9 during a store write: the receiver's marked lock is removed at restart" \
  test -n "$stale" -a ! -e "$crash/write.lock"
stop_receiver

# The local agent's lock, left by a kill, is never broken.
"$build/tests/stand_in_agent" hold "$crash" >"$work/agent.txt" &
agent=$!
pids+=("$agent")
for _ in $(seq 1 100); do grep -q held "$work/agent.txt" 2>/dev/null && break; sleep 0.01; done
kill -9 "$agent"
wait "$agent" 2>/dev/null || true
start_receiver "$build" "$work/crash"
wait_link "$work/crash" "" >/dev/null
check "kill -9 of the local agent holding write.lock: its lock is kept" test -d "$crash/write.lock"
stop_receiver

echo "# $(( $(date +%s) - started )) s"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
