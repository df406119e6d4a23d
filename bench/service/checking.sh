#!/usr/bin/env bash
# Checks per second: `tessivar-service --once` checking a farm of live and dead fake proxies on
# loopback, side by side with `xargs -P 256 curl -x ...` fetching the same judge through the same
# proxies. Prints both rates, their ratio and the service's peak memory.
#
# Usage: bench/service/checking.sh [BUILD_DIR] [LIVE] [DEAD]    (defaults: build, 2000, 500)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
live=${2:-2000}
dead=${3:-500}
source bench/service/common.sh

start_farm --live "$live" --dead "$dead" --threads 2
write_country_database
judge=$(cat "$work/farm/judge-url")
candidates=$(wc -l < "$work/farm/curl-args.txt")

start=$(now_ns)
/usr/bin/time -v -o "$work/service.time" "$service" --once --listen 127.0.0.1:0 --allow-private-addresses \
  --sources "$work/farm/sources.txt" --country-database "$work/country.mmdb" \
  --state-dir "$work/state" --lists-dir "$work/lists" --check-url "$judge" \
  --check-tls-url none --country-database-url "" \
  --concurrency 256 --connect-timeout 5 --timeout 10 > "$work/service.log" 2>&1 || {
  echo "checking: tessivar-service failed:" >&2
  tail -n 20 "$work/service.log" >&2
  exit 1
}
service_ns=$(( $(now_ns) - start ))
service_ok=$(cat "$work"/lists/*/DE.txt | grep -c '^[0-9]' || true)

start=$(now_ns)
/usr/bin/time -v -o "$work/curl.time" xargs -P 256 -L 1 -a "$work/farm/curl-args.txt" \
  curl -s -o /dev/null -w '%{http_code}\n' --connect-timeout 5 -m 10 "$judge" \
  > "$work/curl.codes" 2>/dev/null || true
curl_ns=$(( $(now_ns) - start ))
curl_ok=$(grep -c '^200$' "$work/curl.codes" || true)

awk -v n="$candidates" -v live="$live" -v dead="$dead" -v s="$service_ns" -v c="$curl_ns" \
    -v sok="$service_ok" -v cok="$curl_ok" \
    -v srss="$(peak_rss_mib "$work/service.time")" -v crss="$(peak_rss_mib "$work/curl.time")" '
  BEGIN {
    sr = n / (s / 1e9); cr = n / (c / 1e9)
    printf "candidates: %d (%d live, %d dead)\n", n, live, dead
    printf "tessivar-service --once: %7.2f s  %8.0f checks/s  %d working  peak RSS %s MiB\n", s / 1e9, sr, sok, srss
    printf "xargs -P 256 curl:       %7.2f s  %8.0f checks/s  %d working  largest process %s MiB\n", c / 1e9, cr, cok, crss
    printf "ratio: %.1fx (target >= 5x)\n", sr / cr
  }'
