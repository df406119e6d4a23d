#!/usr/bin/env bash
# How far two country databases agree on a list of addresses, by country pair, as a table.
#
# Usage: bench/service/country_agreement.sh [BUILD_DIR] [A.mmdb B.mmdb ADDRESSES.txt]
#   With three files, it compares them (real databases, and the addresses of a checked list, one a
#   line). Without, it writes two small test databases that differ on purpose and an address list
#   across them, and compares those: A places 127.64.0.0/16 and 127.65.0.0/16 in DE and RU,
#   B places the second in NL and adds 127.66.0.0/16 in US, so the table shows one pair that
#   agrees, one that does not, and addresses only B can place.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
tool="$build/bin/tessivar-country-agreement"
if [ ! -x "$tool" ]; then
  echo "$(basename "$0"): $tool is missing; build with -DTESSIVAR_BUILD_BENCH=ON" >&2
  exit 1
fi

if [ $# -ge 4 ]; then
  exec "$tool" "$2" "$3" "$4"
fi
if [ $# -ne 1 ] && [ $# -ne 0 ]; then
  echo "usage: $0 [BUILD_DIR] [A.mmdb B.mmdb ADDRESSES.txt]" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tests/support/write_country_database.pl "$work/a.mmdb" 127.64.0.0/16=DE 127.65.0.0/16=RU
tests/support/write_country_database.pl "$work/b.mmdb" 127.64.0.0/16=DE 127.65.0.0/16=NL \
  127.66.0.0/16=US
for net in 64 65 66; do
  for i in $(seq 1 50); do
    echo "127.$net.0.$i"
  done
done > "$work/addresses.txt"
"$tool" "$work/a.mmdb" "$work/b.mmdb" "$work/addresses.txt"
