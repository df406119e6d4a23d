#!/usr/bin/env bash
# Memory with many candidates: tessivar-service holding 100,000 candidates from one source (on
# 127.112.0.0/12, where nothing listens, so every check ends at once), in one --once round and
# then running on the state that round left. Prints peak RSS against the 150 MiB bound.
#
# Usage: bench/service/state.sh [BUILD_DIR] [CANDIDATES]    (defaults: build, 100000)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
candidates=${2:-100000}
source bench/service/common.sh

start_farm --live 0 --dead 0 --unreachable "$candidates"
write_country_database
common=(--allow-private-addresses --sources "$work/farm/sources.txt"
        --country-database "$work/country.mmdb"
        --check-url "$(cat "$work/farm/judge-url")" --check-tls-url none --country-database-url "" --connect-timeout 2 --timeout 4)

start=$(now_ns)
/usr/bin/time -v -o "$work/once.time" "$service" --once --listen 127.0.0.1:0 "${common[@]}" --state-dir "$work/state" \
  > "$work/once.log" 2>&1 || {
  echo "state: tessivar-service --once failed:" >&2
  tail -n 20 "$work/once.log" >&2
  exit 1
}
once_s=$(awk -v ns=$(( $(now_ns) - start )) 'BEGIN { printf "%.1f", ns / 1e9 }')
once_rss=$(peak_rss_mib "$work/once.time")
state_mib=$(du -sm "$work/state" | cut -f1)

# Running on that state: it takes the candidates back and holds them; those that just failed are
# not due again yet. At most two minutes for it to settle.
port=$(free_port)
"$service" --listen "127.0.0.2:$port" "${common[@]}" --state-dir "$work/state" \
  > "$work/run.log" 2>&1 &
service_pid=$!
pids+=("$service_pid")
held=0
idle=0
deadline=$(( $(date +%s) + 120 ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  # candidates held, and whether the round is over (nothing due, nothing in flight)
  read -r held idle < <(curl -s "http://127.0.0.2:$port/status.json" | python3 -c '
import json, sys
try:
    c = json.load(sys.stdin)["checker"]
    print(c["candidates"], int(c["due"] == 0 and c["inFlight"] == 0 and c["roundChecked"] > 0))
except (ValueError, KeyError):
    print(0, 0)') || true
  [ "${held:-0}" -ge "$candidates" ] && [ "${idle:-0}" -eq 1 ] && break
  sleep 0.5
done
run_rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$service_pid/status")

echo "candidates: $candidates (state directory $state_mib MiB)"
echo "--once round: $once_s s, peak RSS $once_rss MiB"
echo "running, $held candidates held ($([ "$idle" -eq 1 ] && echo settled || echo still checking)): peak RSS $run_rss MiB"
awk -v a="$once_rss" -v b="$run_rss" 'BEGIN {
  m = a > b ? a : b; printf "largest: %.1f MiB (bound 150 MiB): %s\n", m, m < 150 ? "within" : "OVER" }'
