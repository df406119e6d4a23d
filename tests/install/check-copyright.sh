#!/usr/bin/env bash
# Checks a copyright file in Debian's machine-readable format: the format line first, paragraphs
# of known fields only, every licence that a Files paragraph names given its own paragraph with
# text, and, when the country database is installed, a Files paragraph that covers it.
# usage: check-copyright.sh FILE HAS_DATABASE (1 when the database is installed, else 0)
set -euo pipefail
file=$1 has_database=$2
fail() { echo "check-copyright: $*" >&2; exit 1; }

[ -s "$file" ] || fail "no copyright file at $file"
[ "$(head -n 1 "$file")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the first line is not the format line: $(head -n 1 "$file")"

# One line per paragraph: its fields' names and the licence it names, as "Files|License|NAME".
summary=$(awk '
  function flush() { if (fields != "") print fields "|" licence; fields = ""; licence = "" }
  /^$/ { flush(); next }
  /^[ \t]/ { next }
  {
    name = $0; sub(/:.*/, "", name)
    if (name !~ /^(Format|Upstream-Name|Upstream-Contact|Source|Disclaimer|Comment|License|Copyright|Files)$/) {
      print "BAD|" name; next
    }
    fields = fields name ","
    if (name == "License") { licence = $0; sub(/^License:[ \t]*/, "", licence) }
  }
  END { flush() }' "$file")
if bad=$(grep '^BAD|' <<<"$summary"); then fail "unknown fields: ${bad//BAD|/}"; fi
grep -q '^Files,Copyright,License,' <<<"$summary" || fail "no Files paragraph with Copyright and License"

# A licence named by a Files paragraph ("A and B" or "A or B") needs a paragraph of its own,
# with its text or where to find it on the continuation lines.
standalone() {
  awk -v want="License: $1" '$0 == want { found = 1; next }
                             found && /^[ \t]/ { text = 1; exit }
                             { found = 0 }
                             END { exit !text }' "$file"
}
while IFS='|' read -r fields licence; do
  [[ $fields == Files,* ]] || continue
  for name in $(sed -E 's/ (and|or) / /g' <<<"$licence"); do
    standalone "$name" || fail "the licence $name has no paragraph with its text"
  done
done <<<"$summary"

if [ "$has_database" = 1 ]; then
  awk '/^Files:.*geo-whois-asn-country\.mmdb/ { files = 1 } files && /^License:/ { print; exit }' \
    "$file" | grep -q 'CC0-1.0' || fail "no Files paragraph covers the country database under CC0-1.0"
fi
