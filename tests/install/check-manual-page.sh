#!/bin/sh
# Usage: check-manual-page.sh PROGRAM PAGE
# Every option PROGRAM --help names is in its manual page PAGE, and every environment variable it
# names is in the page's ENVIRONMENT section: an option added to the program without a line in
# its page fails here.
set -eu
program=$1
page=$2

help=$("$program" --help 2>&1) || {
  echo "$program --help failed:"
  printf '%s\n' "$help"
  exit 1
}
# The page as it reads: \- is a dash, \fB \fI \fR \fP change the font.
text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
environment=$(printf '%s\n' "$text" | sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p')

status=0
# Options: --long, and -x where it stands alone (after a space, a comma or at the start).
options=$(printf '%s\n' "$help" |
  grep -oE '(^|[ ,(（])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[ ,(（]+//' | sort -u)
for option in $options; do
  if ! printf '%s\n' "$text" | grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)"; then
    echo "$page: $option is missing (it is in $program --help)"
    status=1
  fi
done

variables=$(printf '%s\n' "$help" |
  grep -oE '\$[A-Z][A-Z0-9_]*|(^|[^A-Za-z_])[A-Za-z]+_(proxy|PROXY)' | sed -E 's/^[^A-Za-z]+//' |
  sort -u)
for variable in $variables; do
  if ! printf '%s\n' "$environment" | grep -qE "(^|[^A-Za-z0-9_])$variable([^A-Za-z0-9_]|\$)"; then
    echo "$page: the ENVIRONMENT section does not name $variable (it is in $program --help)"
    status=1
  fi
done

[ -n "$options" ] || {
  echo "no option found in $program --help"
  status=1
}
exit $status
