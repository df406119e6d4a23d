#!/usr/bin/env bash
# A week of churn: one source whose every answer is a new list of CHURN candidates (and one
# working proxy of its own) beside a steady one, simulated on the real engine and store with a
# clock that jumps a refresh at each round's end. Prints, for each simulated day, the candidates
# stored, the state's size, the median and the longest round's time and the day's peak memory;
# then whether the store and the median round levelled off (the last day within 2x of day 1).
#
# Usage: bench/service/churn.sh [BUILD_DIR] [DAYS] [CHURN]    (defaults: build, 7, 20000)
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
days=${2:-7}
churn=${3:-20000}
program="$build/bin/tessivar-bench-churn"
if [ ! -x "$program" ]; then
  echo "churn: $program is missing; build with -DTESSIVAR_BUILD_BENCH=ON" >&2
  exit 1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$program" "$days" "$churn" | tee "$out"
awk 'NR > 2 && NF == 6 { day[$1] = $2; round[$1] = $4; last = $1 }
  END {
    if (last < 2) exit
    c = day[last] <= 2 * day[1]; r = round[last] <= 2 * round[1]
    printf "day %d against day 1: candidates %.2fx, median round %.2fx: %s\n", last,
      day[last] / day[1], round[1] > 0 ? round[last] / round[1] : 0,
      c && r ? "levelled off" : "STILL GROWING"
  }' "$out"
