#!/usr/bin/env bash
# Sources whose first places fail: tessivar-service started on 8 sources, each listing 10 live
# fake proxies, once with every source's list at its only place and once with two failing places
# before it, one refusing the connection and one whose connection never completes (its listen
# queue is full, so the handshake goes unanswered as with a blackholed host). Everything sits on
# loopback. Prints, for both, the time from the start until the first working proxy is listed
# (the first fresh list) and until all of them are, their ratio, and whether the failing places
# cost more than one source connect timeout.
#
# Usage: bench/service/sources.sh [BUILD_DIR] [RUNS]    (defaults: build, 3; the medians count)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
runs=${2:-3}
sources_count=8
per_source=10
# The service's connect timeout for source fetches (SourceConnectTimeout in ServiceLimits.h).
source_connect_timeout=10
source bench/service/common.sh

live=$((sources_count * per_source))
start_farm --live "$live" --dead 0 --live-kinds http
write_country_database
judge=$(cat "$work/farm/judge-url")

# The lists, and a server for them, a refusing port and a stalling one, on loopback.
mkdir -p "$work/lists-served"
grep -o '[0-9.]*:[0-9]*$' "$work/farm/curl-args.txt" \
  | split -l "$per_source" -d -a 1 --additional-suffix=.txt - "$work/lists-served/list-"
python3 - "$work/lists-served" "$work/places" > "$work/places.log" 2>&1 <<'EOF' &
import functools, http.server, os, socket, sys, threading
root, out = sys.argv[1], sys.argv[2]
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.3", 0),
                                         functools.partial(Quiet, directory=root))
refusing = socket.socket()
refusing.bind(("127.0.0.5", 0))
refused_port = refusing.getsockname()[1]
refusing.close()
# A listen queue of one, filled: further handshakes are dropped and the client waits them out.
stalling = socket.socket()
stalling.bind(("127.0.0.4", 0))
stalling.listen(0)
fillers = []
for _ in range(2):
    filler = socket.socket()
    filler.setblocking(False)
    filler.connect_ex(stalling.getsockname())
    fillers.append(filler)
with open(out + ".tmp", "w") as f:
    f.write("%d %d %d\n" % (server.server_address[1], refused_port, stalling.getsockname()[1]))
os.rename(out + ".tmp", out)
server.serve_forever()
EOF
pids+=($!)
for _ in $(seq 100); do
  [ -e "$work/places" ] && break
  sleep 0.1
done
read -r list_port refused_port stalled_port < "$work/places"

write_sources() { # FILE FAILING(0|1)
  : > "$1"
  for i in $(seq 0 $((sources_count - 1))); do
    path="/list-$i.txt"
    line="http://127.0.0.3:$list_port$path http"
    if [ "$2" -eq 1 ]; then
      line="http://127.0.0.5:$refused_port$path http://127.0.0.4:$stalled_port$path $line"
    fi
    echo "$line" >> "$1"
  done
}
write_sources "$work/sources-plain.txt" 0
write_sources "$work/sources-failing.txt" 1

# run SOURCES_FILE: prints the seconds to the first working proxy listed and to all of them.
run() {
  local state="$work/state-$RANDOM" port start first="" all="" now working
  port=$(free_port)
  start=$(now_ns)
  "$service" --listen "127.0.0.2:$port" --allow-private-addresses --sources "$1" \
    --country-database "$work/country.mmdb" --country-database-url "" --check-tls-url none \
    --state-dir "$state" --check-url "$judge" --connect-timeout 2 --timeout 4 \
    > "$work/run.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local deadline=$(( $(date +%s) + 120 ))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    working=$(curl -s --max-time 2 "http://127.0.0.2:$port/status.json" \
      | grep -o '"working":[0-9]*' | cut -d: -f2 || true)
    now=$(now_ns)
    if [ -n "$working" ] && [ "$working" -gt 0 ] && [ -z "$first" ]; then
      first=$(( now - start ))
    fi
    if [ -n "$working" ] && [ "$working" -ge "$live" ]; then
      all=$(( now - start ))
      break
    fi
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -z "$all" ]; then
    echo "sources: no complete list within 120 s:" >&2
    tail -n 20 "$work/run.log" >&2
    exit 1
  fi
  echo "$first $all"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/plain.times"
: > "$work/failing.times"
for _ in $(seq "$runs"); do
  run "$work/sources-plain.txt" >> "$work/plain.times"
  run "$work/sources-failing.txt" >> "$work/failing.times"
done
plain_first=$(cut -d' ' -f1 "$work/plain.times" | median)
plain_all=$(cut -d' ' -f2 "$work/plain.times" | median)
failing_first=$(cut -d' ' -f1 "$work/failing.times" | median)
failing_all=$(cut -d' ' -f2 "$work/failing.times" | median)

awk -v n="$sources_count" -v per="$per_source" -v runs="$runs" -v t="$source_connect_timeout" \
    -v pf="$plain_first" -v pa="$plain_all" -v ff="$failing_first" -v fa="$failing_all" '
  BEGIN {
    printf "%d sources of %d live proxies each, median of %d runs\n", n, per, runs
    printf "places per source               first fresh list   complete list\n"
    printf "the list only                   %10.2f s       %10.2f s\n", pf / 1e9, pa / 1e9
    printf "refusing, stalling, the list    %10.2f s       %10.2f s\n", ff / 1e9, fa / 1e9
    printf "ratio: %.2fx; the failing places cost %.2f s (bound: one connect timeout, %d s): %s\n",
           ff / pf, (ff - pf) / 1e9, t, (ff - pf) / 1e9 <= t + 1 ? "met" : "MISSED"
  }'
