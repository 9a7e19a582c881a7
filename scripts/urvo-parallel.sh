#!/usr/bin/env bash
# Runs a batch through GNU parallel: one urvo-play per recording of LIST
# (urvo-play --batch LIST --item N, so every recording is named and
# numbered as in the whole batch), SLOTS at once here or on other machines
# (--sshlogin, as parallel takes it), then one report of them all.
#
#   urvo-parallel.sh [-j SLOTS] [--sshlogin LOGIN]... [--report REPORT] LIST -- URVO-PLAY-OPTIONS...
#
# The options after "--" go to every urvo-play: the output patterns,
# -y/-n, trims, formats. Every recording's outputs follow urvo-play's
# batch rules: an output that exists is complete and skipped, so the
# script can be run again after an interruption. Over machines, LIST,
# the recordings, the output folders and REPORT's folder must be on
# storage that every machine sees under the same paths, and urvo-play at
# the same path ($URVO_PLAY, else urvo-play on the PATH).
#
# Exit: 0 when every recording succeeded or was skipped, 1 when any
# failed (the report says which), 2 for a usage error.
set -euo pipefail

play=${URVO_PLAY:-urvo-play}
slots=$(nproc)
report=
logins=()
while [[ $# -gt 0 ]]; do
  case $1 in
    -j) slots=$2; shift 2 ;;
    --sshlogin) logins+=(--sshlogin "$2"); shift 2 ;;
    --report) report=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "urvo-parallel.sh: unknown option $1" >&2; exit 2 ;;
    *) [[ -z ${list:-} ]] || { echo "urvo-parallel.sh: one LIST only" >&2; exit 2; }; list=$1; shift ;;
  esac
done
if [[ -z ${list:-} ]]; then
  echo "usage: $0 [-j SLOTS] [--sshlogin LOGIN]... [--report REPORT] LIST -- URVO-PLAY-OPTIONS..." >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
# The recordings of the list as urvo-play counts them: blank lines and
# '#' comments left out.
count=$("$here/urvo-batch-count.sh" "$list")
[[ $count -gt 0 ]] || { echo "urvo-parallel.sh: $list names no recording" >&2; exit 0; }

parts=
if [[ -n $report ]]; then
  parts=$(mktemp -d "$(dirname "$report")/.$(basename "$report").parts.XXXXXX")
  trap 'rm -rf "$parts"' EXIT
fi
status=0
seq 1 "$count" | parallel -q --will-cite --jobs "$slots" ${logins[@]+"${logins[@]}"} --halt never --line-buffer \
  "$play" --batch "$list" --item {} ${report:+--report "$parts/{}.json"} "$@" || status=$?
if [[ -n $report ]]; then
  shopt -s nullglob
  reports=("$parts"/*.json)
  [[ ${#reports[@]} -eq $count ]] || { echo "urvo-parallel.sh: ${#reports[@]} of $count reports written" >&2; status=1; }
  [[ ${#reports[@]} -eq 0 ]] || "$here/urvo-merge-reports.sh" "$report" "${reports[@]}"
fi
[[ $status -eq 0 ]] || exit 1
