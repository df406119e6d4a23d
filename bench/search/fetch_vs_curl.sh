#!/usr/bin/env bash
# Times tessivar-search fetching and printing a large proxy list against `curl -s -o /dev/null`
# fetching the same list, side by side in one run, and prints the ratio of their wall medians and
# each one's peak memory. The list (about 57 MB, 3,000,000 entries) is served by a private nginx
# on 127.0.0.1 that this script starts under a temporary directory and stops again.
#
# Goals: tessivar-search no slower than curl (ratio <= 1.00), and its peak memory no more than
# the list's size plus 16 MiB. A missed goal is printed as such and makes the exit status 1.
#
# Usage: bench/search/fetch_vs_curl.sh [BUILD_DIR] [ROUNDS]    (defaults: build, 9)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
rounds=${2:-9}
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
if [ "$ours" -ne "$theirs" ]; then
  echo "fetch_vs_curl: tessivar-search printed $ours entries, the list holds $theirs" >&2
  exit 1
fi

now_ns() { date +%s%N; }
# Each run goes through time(1) for its peak memory and processor time; both contestants pay
# for that alike.
run_one() {
  local usage=$work/usage
  case $1 in
    search) /usr/bin/time -f '%M %U %S' -o "$usage" "$search" --proxy-list-address "$base" CN \
      > /dev/null ;;
    curl) /usr/bin/time -f '%M %U %S' -o "$usage" curl -s -o /dev/null "$url" ;;
  esac
  local peak user system
  read -r peak user system < "$usage"
  peaks[$1]+="$peak "
  cpus[$1]+="$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%d", (u + s) * 1000000 }') "
}
contestants=(search curl)
declare -A times peaks cpus
for round in $(seq "$rounds"); do
  # Alternate the order, so that neither always runs first.
  for i in 0 1; do
    which=${contestants[$(( (i + round) % 2 ))]}
    start=$(now_ns)
    run_one "$which"
    times[$which]+="$(( ($(now_ns) - start) / 1000 )) "
  done
done

median() {
  printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
    printf "%d", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ms() { awk -v us="$1" 'BEGIN { printf "%.1f", us / 1000 }'; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.1f", kib / 1024 }'; }
all_ms() { printf '%s\n' "$@" | awk '{ printf "%s%.1f", (NR > 1 ? " " : ""), $1 / 1000 }'; }

echo "rounds: $rounds (wall and processor time: medians; peak memory: the largest)"
for which in search curl; do
  label=$([ "$which" = search ] && echo "tessivar-search:" || echo "curl -o /dev/null:")
  # shellcheck disable=SC2086
  printf '%-19s wall %s ms, cpu %s ms, peak %s MiB  (wall: %s)\n' "$label" \
    "$(ms "$(median ${times[$which]})")" "$(ms "$(median ${cpus[$which]})")" \
    "$(mib "$(printf '%s\n' ${peaks[$which]} | sort -n | tail -n 1)")" "$(all_ms ${times[$which]})"
done

# shellcheck disable=SC2086
ratio=$(awk -v a="$(median ${times[search]})" -v b="$(median ${times[curl]})" \
  'BEGIN { printf "%.2f", a / b }')
# shellcheck disable=SC2086
peak=$(printf '%s\n' ${peaks[search]} | sort -n | tail -n 1)
bound=$(( size / 1024 + 16 * 1024 ))
missed=0
if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.0) }'; then
  echo "ratio to curl: $ratio (goal: at most 1.00)"
else
  echo "ratio to curl: $ratio -- GOAL MISSED (at most 1.00)"
  missed=1
fi
if [ "$peak" -le "$bound" ]; then
  echo "peak memory: $(mib "$peak") MiB (goal: at most the list + 16 MiB = $(mib "$bound") MiB)"
else
  echo "peak memory: $(mib "$peak") MiB -- GOAL MISSED (at most the list + 16 MiB =" \
    "$(mib "$bound") MiB)"
  missed=1
fi
exit "$missed"
