#!/bin/bash
# A stand-in for SteamCMD's launcher in tests. Each run appends its arguments to fake-argv.log
# (one line per run, arguments after "run" separated by \x1f) and sources fake-run-<n>.sh (n counts
# the runs from 1) or else fake-run.sh from its own folder; their exit status is the run's.
here="$(cd "$(dirname "$0")" && pwd)"
exec 9>>"$here/fake-lock"
flock 9
n=$(( $(cat "$here/fake-runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/fake-runs"
{ printf 'run'; for a in "$@"; do printf '\x1f%s' "$a"; done; printf '\n'; } >> "$here/fake-argv.log"
flock -u 9
exec 9>&-
script="$here/fake-run-$n.sh"
[ -f "$script" ] || script="$here/fake-run.sh"
[ -f "$script" ] && source "$script"
exit 0
