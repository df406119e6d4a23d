#!/usr/bin/env bash
# Requests per second for one 1,000-entry list over keep-alive: the running tessivar-service
# answering /proxy_list.txt?country=DE, side by side with nginx serving the same list from the
# file the service wrote to its --lists-dir (with service/nginx-lists.conf). Uses wrk.
#
# Usage: bench/service/serving.sh [BUILD_DIR] [SECONDS] [CONNECTIONS]   (defaults: build, 10, 64)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
seconds=${2:-10}
connections=${3:-64}
source bench/service/common.sh
if ! command -v wrk >/dev/null; then
  echo "serving: wrk is missing; run scripts/setup" >&2
  exit 1
fi

start_farm --live 1000 --dead 0 --live-kinds http --threads 1
write_country_database
port=$(free_port)
base="http://127.0.0.2:$port"
"$service" --listen "127.0.0.2:$port" --allow-private-addresses \
  --sources "$work/farm/sources.txt" --country-database "$work/country.mmdb" \
  --state-dir "$work/state" --lists-dir "$work/lists" --check-url "$(cat "$work/farm/judge-url")" --check-tls-url none \
  --country-database-url "" \
  > "$work/service.log" 2>&1 &
pids+=($!)

# Wait for all 1,000 entries in the answer and in the list file.
entries() { grep -c '^[0-9]' || true; }
for _ in $(seq 1200); do
  # Refused until the service listens: not an error here.
  answer=$( { curl -s "$base/proxy_list.txt?country=DE" || true; } | entries)
  file=$(entries 2>/dev/null < "$work/lists/http/DE.txt" || echo 0)
  [ "$answer" -ge 1000 ] && [ "$file" -ge 1000 ] && break
  sleep 0.1
done
if [ "$answer" -lt 1000 ] || [ "$file" -lt 1000 ]; then
  echo "serving: the list did not fill up (answer $answer, file $file entries)" >&2
  tail -n 20 "$work/service.log" >&2
  exit 1
fi
start_nginx "$work/lists"

service_url="$base/proxy_list.txt?country=DE"
nginx_url="http://127.0.0.1:$nginx_port/proxy_list.txt?country=DE"
service_bytes=$(curl -s "$service_url" | wc -c)
nginx_bytes=$(curl -s "$nginx_url" | wc -c)
echo "list: 1000 entries; service answer $service_bytes bytes, nginx file $nginx_bytes bytes"

rate() {
  wrk -t 1 -c "$connections" -d "${seconds}s" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}
# Twice each, alternating; the better run of each counts.
s1=$(rate "$service_url"); n1=$(rate "$nginx_url")
s2=$(rate "$service_url"); n2=$(rate "$nginx_url")
awk -v s1="$s1" -v s2="$s2" -v n1="$n1" -v n2="$n2" -v c="$connections" '
  BEGIN {
    s = s1 > s2 ? s1 : s2; n = n1 > n2 ? n1 : n2
    printf "wrk, %d keep-alive connections, one thread\n", c
    printf "tessivar-service: %9.0f requests/s  (%s, %s)\n", s, s1, s2
    printf "nginx:            %9.0f requests/s  (%s, %s)\n", n, n1, n2
    printf "ratio: %.2fx (target >= 0.5x)\n", s / n
  }'
