#!/usr/bin/env bash
# The first answer for a country behind a heap of other work: on a fresh state, tessivar-service
# gets 3, then 10 sources of PER_SOURCE candidates each in France (nothing listens behind them, so
# each check is refused at once), listed first, then one source of 4 working German proxies, with
# a text judge and the HTTPS check against a loopback TLS target. Every list is served at RATE
# bytes a second, as list hosts on the internet serve them. A search for DE is sent as soon as the
# service listens and held; the time counted runs from the service's start to the first answer
# that holds German entries (asked again if a hold ends without them). Each run is made on the
# machine as it is, then RUNS times beside two busy loops (`while :; do :; done`), started before
# the proxy farm: its proxies, judge and TLS target run in a process of their own that the loops
# slow down as much as the service. Prints the times (goal: < 5 s each), what the first held
# answer said when it had no German entry (goal: never `none-found`, which would be untrue: the 4
# proxies work), and the service's peak memory in each run, taken once every candidate is stored
# (or after STORE_WAIT seconds).
#
# Usage: bench/service/first_answer.sh [BUILD_DIR] [PER_SOURCE] [RATE] [STORE_WAIT] [RUNS]
#        (defaults: build, 100000, 3000000, 120, 3)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
per_source=${2:-100000}
rate=${3:-3000000}
store_wait=${4:-120}
busy_runs=${5:-3}
source bench/service/common.sh

# The working proxies (127.64.0.0/16) are German, the further lists' candidates French.
tests/support/write_country_database.pl "$work/country.mmdb" 127.64.0.0/10=DE 127.112.0.0/12=FR

farm_pid=""
farm() {
  rm -rf "$work/farm"
  start_farm --live 4 --dead 0 --live-kinds http --more-sources 10 --per-source "$per_source" \
    --rate "$rate" --tls on --threads 1
  farm_pid=${pids[-1]}
  judge=$(cat "$work/farm/judge-url")
  tls_url=$(cat "$work/farm/tls-url")
  ca_file=$(cat "$work/farm/ca-file")
}
stop_farm() {
  kill "$farm_pid" 2>/dev/null || true
  wait "$farm_pid" 2>/dev/null || true
}

busy=()
start_busy() {
  for _ in 1 2; do
    bash -c 'while :; do :; done' &
    busy+=($!)
    pids+=($!)
  done
}
stop_busy() {
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
}

# The candidates the status page counts; 0 while it does not answer.
stored() {
  curl -s --noproxy '*' -m 2 "http://127.0.0.2:$1/status.json" | python3 -c '
import json, sys
try:
    print(json.load(sys.stdin)["checker"]["candidates"])
except (ValueError, KeyError):
    print(0)' || echo 0
}

# run SOURCES: prints the seconds to the German entries, how many came, the peak RSS in MiB,
# whether every candidate was stored by the time the peak was taken, and the note of the first
# held answer when it had no entry ("-" when it had some).
run() {
  local n=$1 sources="$work/sources-$1.txt" state="$work/state-$RANDOM" port start pid
  { head -n "$n" "$work/farm/more-sources.txt"; cat "$work/farm/sources.txt"; } > "$sources"
  port=$(free_port)
  start=$(now_ns)
  "$service" --allow-private-addresses --listen "127.0.0.2:$port" --sources "$sources" \
    --country-database "$work/country.mmdb" --country-database-url "" --state-dir "$state" \
    --check-url "$judge" --check-tls-url "$tls_url" --check-ca-file "$ca_file" \
    > "$work/run.log" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 400); do
    grep -qs '正在监听' "$work/run.log" && break
    sleep 0.01
  done
  local entries=0 answer first="" note="" deadline=$(( $(date +%s) + 180 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    answer=$(curl -s --noproxy '*' -m 30 "http://127.0.0.2:$port/proxy_list.txt?country=DE" || true)
    entries=$(printf '%s\n' "$answer" | grep -c '^[0-9]' || true)
    if [ -z "$note" ] && [ "$entries" -gt 0 ]; then
      note=-
    elif [ -z "$note" ]; then
      note=$(printf '%s\n' "$answer" | head -n 1 | sed -n 's/.* note=\([a-z-]*\).*/\1/p')
      note=${note:-unanswered}
      # Proxies failed for the service's own delay wait a refresh to be checked again.
      [ "$note" = none-found ] && deadline=$(( $(date +%s) + 30 ))
    fi
    if [ "$entries" -gt 0 ]; then
      first=$(( $(now_ns) - start ))
      break
    fi
  done
  if [ -z "$first" ]; then
    echo "first_answer: no German entry in this run (first answer: note=$note):" >&2
    tail -n 5 "$work/run.log" >&2
    first=-1
  fi
  local all=no until=$(( $(date +%s) + store_wait ))
  while [ "$(date +%s)" -lt "$until" ]; do
    if [ "$(stored "$port")" -ge $(( n * per_source + 4 )) ]; then
      all=yes
      break
    fi
    sleep 0.5
  done
  local rss
  rss=$(awk '/^VmHWM:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$first $entries $rss $all $note"
}

results=()
farm
for n in 3 10; do
  results+=("idle $n $(run "$n")")
done
stop_farm
start_busy
farm
for _ in $(seq "$busy_runs"); do
  for n in 3 10; do
    results+=("busy $n $(run "$n")")
  done
done
stop_farm
stop_busy

printf '%s\n' "${results[@]}" | awk -v per="$per_source" -v rate="$rate" '
  BEGIN {
    printf "other sources: %d candidates each, refused at once; lists served at %.1f MB/s\n", per, rate / 1e6
    printf "%-28s %8s  %11s  %8s  %s\n", "", "sources", "DE entries", "peak RSS", "first answer"
    missed = 0
    untrue = 0
  }
  {
    label = $1 == "idle" ? "as it is (no busy loops)" : "beside two busy loops"
    time = $3 < 0 ? "   never" : sprintf("%6.2f s", $3 / 1e9)
    printf "%-28s %8d  %s (%d)  %6.1f MiB  %s%s\n", label, $2, time, $4, $5,
           $7 == "-" ? "entries" : "note=" $7, $6 == "yes" ? "" : " (not all stored yet)"
    if ($3 < 0 || $3 / 1e9 >= 5) missed = 1
    if ($7 == "none-found") untrue = 1
  }
  END {
    printf "goal: German entries in < 5 s in every run: %s\n", missed ? "MISSED" : "met"
    printf "goal: never none-found while the German proxies work: %s\n", untrue ? "MISSED" : "met"
  }'
