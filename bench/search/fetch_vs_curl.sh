#!/usr/bin/env bash
# Times tessivar-search fetching and printing a large proxy list against curl piped into grep
# fetching and filtering the same list, side by side in one run. The list (about 57 MB,
# 3,000,000 entries) is served by a private nginx on 127.0.0.1 that this script starts under a
# temporary directory and stops again.
#
# Usage: bench/search/fetch_vs_curl.sh [BUILD_DIR] [ROUNDS]    (defaults: build, 7)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
rounds=${2:-7}
search="$build/bin/tessivar-search"
generate="$build/bin/tessivar-generate-proxy-list"
for program in "$search" "$generate"; do
  if [ ! -x "$program" ]; then
    echo "fetch_vs_curl: $program is missing; build it first" >&2
    exit 1
  fi
done
work=$(mktemp -d)
# nginx's workers may run as an unprivileged user; they must reach the list.
chmod 755 "$work"
mkdir -p "$work/www"

stop_nginx() {
  scripts/nginx-private stop "$work"
  rm -rf "$work"
}
trap stop_nginx EXIT

"$generate" > "$work/www/proxy_list.txt"
chmod 644 "$work/www/proxy_list.txt"

port=$(scripts/nginx-private start "$work" "$work/www")
base="http://127.0.0.1:$port/proxy_list.txt?country="
url="${base}CN"

size=$(stat -c %s "$work/www/proxy_list.txt")
if ! ours=$("$search" --proxy-list-address "$base" CN | wc -l); then
  echo "fetch_vs_curl: tessivar-search failed on the list" >&2
  exit 1
fi
theirs=$(curl -s "$url" | grep -a '^[0-9]' | wc -l)
echo "list: $size bytes; entries: tessivar-search $ours, curl | grep $theirs"

now_ns() { date +%s%N; }
run_one() {
  case $1 in
    search) "$search" --proxy-list-address "$base" CN > /dev/null ;;
    curl) curl -s "$url" | grep -a '^[0-9]' > /dev/null ;;
  esac
}
contestants=(search curl)
declare -A times
for round in $(seq "$rounds"); do
  # Alternate the order, so that neither always runs first.
  for i in 0 1; do
    which=${contestants[$(( (i + round) % 2 ))]}
    start=$(now_ns)
    run_one "$which"
    times[$which]+="$(( ($(now_ns) - start) / 1000 )) "
  done
done

median_ms() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f", m / 1000 }'
}
all_ms() { printf '%s\n' "$@" | awk '{ printf "%s%.1f", (NR > 1 ? " " : ""), $1 / 1000 }'; }

echo "rounds: $rounds"
echo "tessivar-search:  median $(median_ms ${times[search]}) ms  ($(all_ms ${times[search]}))"
echo "curl | grep:      median $(median_ms ${times[curl]}) ms  ($(all_ms ${times[curl]}))"
