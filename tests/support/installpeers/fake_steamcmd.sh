#!/bin/bash
# A stand-in for SteamCMD's launcher in tests. Each run appends its arguments to fake-argv.log
# (one line per run, arguments after "run" separated by \x1f) and sources fake-run-<n>.sh (n counts
# the runs from 1) or else fake-run.sh from its own folder; their exit status is the run's. A folder
# given through a process's descriptor ("/proc/<pid>/fd/<n>") is logged as the path it has now,
# which names the folder the descriptor holds.
here="$(cd "$(dirname "$0")" && pwd)"
exec 9>>"$here/fake-lock"
flock 9
n=$(( $(cat "$here/fake-runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$here/fake-runs"
shown() { if [[ "$1" =~ ^/proc/[0-9]+/fd/[0-9]+$ ]]; then readlink "$1"; else printf '%s' "$1"; fi; }
{ printf 'run'; for a in "$@"; do printf '\x1f%s' "$(shown "$a")"; done; printf '\n'; } >> "$here/fake-argv.log"
flock -u 9
exec 9>&-
script="$here/fake-run-$n.sh"
[ -f "$script" ] || script="$here/fake-run.sh"
[ -f "$script" ] && source "$script"
exit 0
