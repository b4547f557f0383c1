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

# start_receiver BUILD DATA_DIR [OPTION...]: a headless dry-run receiver on the namespace's address,
# with the receiver options given, its output in DATA_DIR/out.txt. Sets RECEIVER_PID. RECEIVER names
# another executable (to compare builds); BENCH_NATIVE=1 gives it its native output instead of the
# dry run (inside the test VM only); BENCH_WOW_DIR gives it that game folder to follow (ConsolePort
# sync is off otherwise).
start_receiver() {
  local build=$1 data=$2 output=(--dry-run) sync=(--no-consoleport-sync)
  shift 2
  [ "${BENCH_NATIVE:-}" = 1 ] && output=()
  [ -n "${BENCH_WOW_DIR:-}" ] && sync=(--wow-dir "$BENCH_WOW_DIR")
  mkdir -p "$data"
  "${RECEIVER:-$build/bin/corvane-receiver}" --headless "${output[@]}" "${sync[@]}" --data-dir "$data" \
    --address "$BENCH_ADDRESS" "$@" >"$data/out.txt" 2>&1 &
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

# ratio LINE FLOOR_LINE [LABEL]: p50, p99 and max of a tool_latency line over its floor's.
ratio() {
  awk -v r="$1" -v f="$2" -v l="${3:-receiver/floor}" 'BEGIN {
    split(r, a, " "); split(f, b, " ");
    for (i = 1; i <= length(a); i++) { if (a[i] == "p50") rp50 = a[i+1]; if (a[i] == "p99") rp99 = a[i+1]; if (a[i] == "max") rmax = a[i+1] }
    for (i = 1; i <= length(b); i++) { if (b[i] == "p50") fp50 = b[i+1]; if (b[i] == "p99") fp99 = b[i+1]; if (b[i] == "max") fmax = b[i+1] }
    if (fp50 > 0 && fp99 > 0 && fmax > 0) printf "ratio      %-25s p50 %7.2fx     p99 %7.2fx     max %7.2fx\n", l, rp50/fp50, rp99/fp99, rmax/fmax }'
}

# ratio_sum RESULT_LINE FLOOR_LINE_A FLOOR_LINE_B [LABEL]: p50 and p99 of a result over the sum of
# two floors' (the two steps a frame takes, each measured bare).
ratio_sum() {
  awk -v r="$1" -v f="$2" -v g="$3" -v l="${4:-receiver/floors}" '
    function pick(line, key,   a, i) { split(line, a, " "); for (i = 1; i < length(a); i++) if (a[i] == key) return a[i+1]; return 0 }
    BEGIN {
      s50 = pick(f, "p50") + pick(g, "p50"); s99 = pick(f, "p99") + pick(g, "p99")
      if (s50 > 0 && s99 > 0 && pick(r, "p50") > 0) printf "ratio      %-25s p50 %7.2fx     p99 %7.2fx     (floor p50 %.3f ms, p99 %.3f ms)\n", l, pick(r, "p50") / s50, pick(r, "p99") / s99, s50, s99 }'
}
