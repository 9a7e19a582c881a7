#!/usr/bin/env bash
# Joins the reports of urvo-play runs over parts of one batch (the tasks
# of a scheduler, each run with --item) into one report of the same form,
# its records in batch order, written beside REPORT and renamed into place.
#
#   urvo-merge-reports.sh REPORT PART.json...
set -euo pipefail

if [[ $# -lt 2 ]]; then
  echo "usage: $0 REPORT PART.json..." >&2
  exit 2
fi
report=$1
shift
tmp=$(mktemp "$(dirname "$report")/.$(basename "$report").XXXXXX.part")
trap 'rm -f "$tmp"' EXIT
jq -s '{report: .[0].report, version: .[0].version,
        ok: (map(.ok) | add), failed: (map(.failed) | add),
        skipped: (map(.skipped) | add), cancelled: (map(.cancelled) | add),
        recordings: (map(.recordings[]) | sort_by(.index))}' "$@" >"$tmp"
mv -f "$tmp" "$report"
trap - EXIT
