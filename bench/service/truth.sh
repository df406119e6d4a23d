#!/usr/bin/env bash
# Two figures of the checks' truth and the first answer, on the proxy farm on loopback:
#  1. checks per second of `tessivar-service --once` with the HTTPS check through every working
#     proxy against a TLS target (a test CA's certificate), and without it; and their ratio
#     (goal: with >= 0.5x without);
#  2. on a fresh state, the time from the service's start to the first answered request for a
#     country of CANDIDATES candidates: 5% working, 80% stalling, 15% refusing (goal: < 5 s).
#
# Usage: bench/service/truth.sh [BUILD_DIR] [LIVE] [DEAD] [CANDIDATES]
#        (defaults: build, 2000, 500, 2000)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
live=${2:-2000}
dead=${3:-500}
candidates=${4:-2000}
source bench/service/common.sh
write_country_database

# --- 1. TLS on against off ---
start_farm --live "$live" --dead "$dead" --threads 2 --tls on
judge=$(cat "$work/farm/judge-url")
total=$(wc -l < "$work/farm/curl-args.txt")
once() { # NAME OPTIONS...: one --once round on a fresh state; prints its nanoseconds
  local name=$1
  shift
  local start
  start=$(now_ns)
  "$service" --once --allow-private-addresses --sources "$work/farm/sources.txt" \
    --country-database "$work/country.mmdb" --country-database-url "" \
    --state-dir "$work/state-$name" \
    --lists-dir "$work/lists-$name" --check-url "$judge" --concurrency 256 \
    --connect-timeout 5 --timeout 10 "$@" > "$work/$name.log" 2>&1 || {
    echo "truth: tessivar-service failed:" >&2
    tail -n 20 "$work/$name.log" >&2
    exit 1
  }
  echo $(( $(now_ns) - start ))
}
off_ns=$(once off --check-tls-url none)
on_ns=$(once on --check-tls-url "$(cat "$work/farm/tls-url")" --check-ca-file "$(cat "$work/farm/ca-file")")
https_on=$(grep -c '^[0-9]' "$work/lists-on/https/DE.txt" || true)
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()

awk -v n="$total" -v off="$off_ns" -v on="$on_ns" -v https="$https_on" 'BEGIN {
  offr = n / (off / 1e9); onr = n / (on / 1e9)
  printf "candidates: %d\n", n
  printf "TLS check off: %7.2f s  %8.0f checks/s\n", off / 1e9, offr
  printf "TLS check on:  %7.2f s  %8.0f checks/s  (%d listed as https)\n", on / 1e9, onr, https
  printf "ratio on/off: %.2f (goal >= 0.5)\n", onr / offr
}'

# --- 2. The first answer on a fresh state ---
working=$(( candidates * 5 / 100 ))
refusing=$(( candidates * 15 / 100 ))
stalling=$(( candidates - working - refusing ))
rm -rf "$work/farm"
start_farm --live "$working" --live-kinds http --dead 0 --refusing "$refusing" \
  --stalling "$stalling" --threads 2 --tls on
port=$(free_port)
start=$(now_ns)
"$service" --allow-private-addresses --listen "127.0.0.2:$port" \
  --sources "$work/farm/sources.txt" --country-database "$work/country.mmdb" \
  --country-database-url "" --state-dir "$work/state-first" --check-url "$(cat "$work/farm/judge-url")" \
  --check-tls-url "$(cat "$work/farm/tls-url")" --check-ca-file "$(cat "$work/farm/ca-file")" \
  > "$work/first.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -qs '正在监听' "$work/first.log" && break
  sleep 0.05
done
answer=$(curl -s --noproxy '*' -m 30 "http://127.0.0.2:$port/proxy_list.txt?country=DE")
first_ns=$(( $(now_ns) - start ))
entries=$(printf '%s\n' "$answer" | grep -c '^[0-9]' || true)
awk -v t="$first_ns" -v e="$entries" -v n="$candidates" -v w="$working" -v s="$stalling" \
    -v r="$refusing" 'BEGIN {
  printf "first answer: %d candidates (%d working, %d stalling, %d refusing)\n", n, w, s, r
  printf "from start to the answer: %.2f s with %d entries (goal < 5 s)\n", t / 1e9, e
}'
