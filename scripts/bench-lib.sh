# Shared by the end-to-end benchmark scripts: a private network namespace, a headless dry-run
# receiver in it, and the invitation link read back from its pairing image.
# Sourced, not run.

BENCH_ADDRESS=10.77.0.1

# Re-runs the calling script inside a network namespace of its own (a user namespace too when not
# root), with loopback up and a private address on it. The receiver and every client talk only there.
enter_namespace() {
  if [ -z "${CORVANE_BENCH_NETNS:-}" ]; then
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(-r)
    exec unshare "${userns[@]}" -n env CORVANE_BENCH_NETNS=1 "$@"
  fi
  ip link set lo up
  ip addr add "$BENCH_ADDRESS/32" dev lo
  ip route add default dev lo
}

# start_receiver BUILD DATA_DIR: a headless dry-run receiver on the namespace's address, its output
# in DATA_DIR/out.txt. Sets RECEIVER_PID. RECEIVER names another executable (to compare builds);
# BENCH_NATIVE=1 gives it its native output instead of the dry run (inside the test VM only).
start_receiver() {
  local build=$1 data=$2 output=(--dry-run)
  [ "${BENCH_NATIVE:-}" = 1 ] && output=()
  mkdir -p "$data"
  "${RECEIVER:-$build/bin/corvane-receiver}" --headless "${output[@]}" --no-consoleport-sync --data-dir "$data" \
    --address "$BENCH_ADDRESS" >"$data/out.txt" 2>&1 &
  RECEIVER_PID=$!
}

stop_receiver() {
  if [ -n "${RECEIVER_PID:-}" ] && kill -0 "$RECEIVER_PID" 2>/dev/null; then
    kill -INT "$RECEIVER_PID"
    wait "$RECEIVER_PID" || true
  fi
  RECEIVER_PID=
}

# wait_link DATA_DIR PREVIOUS: the invitation link of the pairing image once it differs from
# PREVIOUS, decoded from the QR code as a phone would; fails after 15 s.
wait_link() {
  local data=$1 previous=$2 png link i
  png=$(mktemp --suffix=.png)
  for ((i = 0; i < 300; i++)); do
    if [ -s "$data/profiles/pairing-code.json" ] &&
       python3 -c 'import base64, json, sys; open(sys.argv[2], "wb").write(base64.b64decode(json.load(open(sys.argv[1]))["png"]))' \
         "$data/profiles/pairing-code.json" "$png" 2>/dev/null; then
      link=$(zbarimg --raw -q "$png" 2>/dev/null || true)
      if [ -n "$link" ] && [ "$link" != "$previous" ]; then
        rm -f "$png"
        echo "$link"
        return 0
      fi
    fi
    sleep 0.05
  done
  rm -f "$png"
  echo "no invitation appeared; receiver output:" >&2
  cat "$data/out.txt" >&2
  return 1
}
