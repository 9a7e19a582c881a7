#!/usr/bin/env bash
# The number of recordings in a batch list as urvo-play --batch reads it:
# one path a line, a trailing CR dropped, blank lines and lines whose
# first non-blank character is '#' left out. What a job array's size is.
#
#   urvo-batch-count.sh LIST
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 LIST" >&2; exit 2; }
awk '{ sub(/\r$/, "") } /^[ \t]*(#|$)/ { next } { n++ } END { print n + 0 }' "$1"
