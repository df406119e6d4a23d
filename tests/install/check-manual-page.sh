#!/bin/sh
# Usage: check-manual-page.sh PROGRAM PAGE...
# Every option PROGRAM --help names is in each of its manual pages, and every environment variable
# it names is in the page's ENVIRONMENT section (环境变量 in a Chinese page): an option added to
# the program without a line in its pages fails here.
set -eu
program=$1
shift

help=$("$program" --help 2>&1) || {
  echo "$program --help failed:"
  printf '%s\n' "$help"
  exit 1
}
# Options: --long, and -x where it stands alone (after a space, a comma or a bracket).
options=$(printf '%s\n' "$help" |
  grep -oE '(^|[ ,(（])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[ ,(（]+//' | sort -u)
variables=$(printf '%s\n' "$help" |
  grep -oE '\$[A-Z][A-Z0-9_]*|(^|[^A-Za-z_])[A-Za-z]+_(proxy|PROXY)' | sed -E 's/^[^A-Za-z]+//' |
  sort -u)
status=0
[ -n "$options" ] || {
  echo "no option found in $program --help"
  status=1
}

for page in "$@"; do
  # The page as it reads: \- is a dash, \fB \fI \fR \fP change the font.
  text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
  environment=$(printf '%s\n' "$text" | sed -n '/^\.SH \(ENVIRONMENT\|环境变量\)/,/^\.SH /p')
  for option in $options; do
    if ! printf '%s\n' "$text" | grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|\$)"; then
      echo "$page: $option is missing (it is in $program --help)"
      status=1
    fi
  done
  for variable in $variables; do
    if ! printf '%s\n' "$environment" | grep -qE "(^|[^A-Za-z0-9_])$variable([^A-Za-z0-9_]|\$)"; then
      echo "$page: the environment section does not name $variable (it is in $program --help)"
      status=1
    fi
  done
done
exit $status
