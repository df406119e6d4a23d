#!/usr/bin/env bash
# Start-up time and idle memory of tessivar against the minimal web view program, side by side
# in one run under Xvfb, both loading the same loopback page. Start-up: from launch until the
# window is mapped with its caption. Memory: RSS summed over the whole process tree (web engine
# helper processes included) after RESTING seconds of idleness.
# usage: bench/ui/startup.sh [BUILD_DIR] [RUNS]
#   (needs tessivar, tessivar-bench-minimal-webview and tessivar-test-service built in BUILD_DIR)
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-5}
resting=${RESTING:-5}

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$build" "$runs"
fi
# shellcheck source=../../scripts/lib/qt-env.sh
. "$(dirname "$0")/../../scripts/lib/qt-env.sh"
export QT_QPA_PLATFORM=xcb

work=$(mktemp -d)
service_pid=""
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; rm -rf "$work"' EXIT
"$build/bin/tessivar-test-service" "$work/requests.log" >"$work/address" &
service_pid=$!
until [ -s "$work/address" ]; do sleep 0.05; done
page="$(head -n 1 "$work/address")/soft/proxy.asp"

tree_rss_kb() { # pid: sum of VmRSS over the process and all its descendants
  local total=0 pid
  local pids=("$1") queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    local children
    children=$(pgrep -P "${queue[0]}" || true)
    queue=("${queue[@]:1}")
    for pid in $children; do pids+=("$pid"); queue+=("$pid"); done
  done
  for pid in "${pids[@]}"; do
    local kb
    kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

measure() { # name title command...: prints "name start_ms rss_kb"
  local name=$1 title=$2
  shift 2
  local start end pid
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; do sleep 0.005; done
  end=$(date +%s%N)
  sleep "$resting"
  echo "$name $(((end - start) / 1000000)) $(tree_rss_kb "$pid")"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

results=$work/results
for ((i = 0; i < runs; i++)); do
  measure minimal '^Minimal web view$' "$build/bin/tessivar-bench-minimal-webview" "$page" >>"$results"
  measure tessivar '^Tessivar - 1\.01$' "$build/bin/tessivar" --home-page-address "$page" \
    --proxy-list-address "http://127.0.0.1:1/proxy_list.txt?country=" >>"$results"
done

median() { sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
declare -A median_ms median_kb
for name in minimal tessivar; do
  median_ms[$name]=$(awk -v n=$name '$1 == n {print $2}' "$results" | median)
  median_kb[$name]=$(awk -v n=$name '$1 == n {print $3}' "$results" | median)
  printf '%-9s start-up %6s ms   idle RSS %8s kB   (median of %d; all: %s)\n' "$name" \
    "${median_ms[$name]}" "${median_kb[$name]}" "$runs" \
    "$(awk -v n=$name '$1 == n {printf "%s/%s ", $2, $3}' "$results")"
done
awk -v a="${median_ms[tessivar]}" -v b="${median_ms[minimal]}" \
  'BEGIN {printf "start-up ratio %.3f (target <= 1.15)\n", a / b}'
awk -v a="${median_kb[tessivar]}" -v b="${median_kb[minimal]}" \
  'BEGIN {printf "memory ratio   %.3f (target <= 1.10)\n", a / b}'
