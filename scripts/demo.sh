#!/usr/bin/env bash
# The main job: set up, build, run the sample application against the quote
# front simulator, then print the benchmark figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/setup.sh
bash scripts/build.sh build

work=$(mktemp -d /tmp/velmor_demo.XXXXXX)
front_pid=""
stop_front() {
  if [ -n "$front_pid" ] && kill -0 "$front_pid" 2>/dev/null; then
    kill "$front_pid"
    wait "$front_pid" 2>/dev/null || true
  fi
  front_pid=""
}
trap stop_front EXIT

echo "== quote-front (simulator) on a free loopback port"
build/server/quote-front --listen 127.0.0.1:0 --account 1001:123456 --tick-ms 200 --push-rate 5 --quiet \
  >"$work/front.out" 2>&1 &
front_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*(port \([0-9]*\)).*/\1/p' "$work/front.out" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "quote-front did not start:"; cat "$work/front.out"; exit 1
fi
echo "quote-front listening on 127.0.0.1:$port"

echo "== md_sample: log in, query, subscribe by code and by exchange, live quotes for 5 s"
(cd "$work" && "$root/build/apps/md_sample" "tcp://127.0.0.1:$port" \
  --account 1001 --password 123456 --kind stock --ids SH600000,SZ000001 \
  --option-exchange SH --duration 5)
echo "API log: $work/MdApiLog/"
stop_front
trap - EXIT

# The end-to-end benchmark writes its latency samples here; the histogram
# is drawn from them after the run.
export VELMOR_BENCH_OUT="$work"
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
if [ -f "$work/e2e_latency.csv" ]; then
  /usr/bin/python3 scripts/plot_latency.py "$work/e2e_latency.csv" "$work/e2e_latency.png"
fi
