#!/usr/bin/env bash
# End to end: starts the window program under the X server that xvfb-run provides, against a
# loopback proxy-list service that also serves the home page; turns to the search page, starts a
# search with Enter, checks that the service was asked for the list, keeps a screenshot, closes
# the window like a window manager would and expects exit code 0 and a quiet terminal.
# usage: e2e.sh TESSIVAR SERVICE CLOSE_WINDOW OUTPUT_DIR
set -euo pipefail
program=$1 service=$2 close_window=$3 out=$4

rm -rf "$out"
mkdir -p "$out"
log=$out/requests.log
: >"$log"

app_pid=""
service_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds or the time is up.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 0.1
  done
}
fail() {
  echo "e2e: $*" >&2
  scrot "$out/failure.png" 2>/dev/null || true
  exit 1
}

"$service" "$log" >"$out/service-address" &
service_pid=$!
wait_for 10 test -s "$out/service-address" || fail "the service did not start"
base=$(head -n 1 "$out/service-address")

# shellcheck source=../../scripts/lib/qt-env.sh
. "$(dirname "$0")/../../scripts/lib/qt-env.sh"
export QT_QPA_PLATFORM=xcb
"$program" --proxy-list-address "$base/proxy_list.txt?country=" \
  --home-page-address "$base/soft/proxy.asp" >"$out/program.log" 2>&1 &
app_pid=$!

find_window() { window=$(xdotool search --onlyvisible --name '^Tessivar - 1\.01$' 2>/dev/null | head -n 1) && [ -n "$window" ]; }
wait_for 60 find_window || fail "no window appeared"
wait_for 30 grep -q '^GET /soft/proxy.asp ' "$log" || fail "the home page was not requested"

# "开始搜索" sits at 249,368 (75 x 25) on the about page; the page starts below the page buttons.
read -r page_x page_y < <(echo 4 27)
xdotool mousemove --window "$window" $((page_x + 249 + 37)) $((page_y + 368 + 12)) click 1
# The search button now holds the focus: Enter starts a search for the first country.
xdotool key --window "$window" Return
wait_for 30 grep -q '^GET /proxy_list.txt?country=CN HTTP/1.1$' "$log" ||
  fail "the service was not asked for the list"
# Give the window a moment to paint the result before the picture is taken.
sleep 1
scrot "$out/screenshot.png"

# Without a window manager the X server hands the close request straight to the program.
"$close_window" "$window" || fail "the close request was not delivered"
wait_for 10 bash -c "! kill -0 $app_pid 2>/dev/null" || fail "the program did not end"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the program ended with exit code $status"
# The terminal stays quiet: no start-up report of the web engine, no sandbox notice, no console
# messages of the about page.
if grep -E '^(qt\.webenginecontext|Sandboxing disabled|js:)' "$out/program.log" >&2; then
  fail "the program printed the web engine's debug output"
fi
echo "e2e: passed; screenshot in $out/screenshot.png"
