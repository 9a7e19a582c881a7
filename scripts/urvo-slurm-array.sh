#!/usr/bin/env bash
#SBATCH --job-name=urvo-batch
#SBATCH --cpus-per-task=1
#SBATCH --output=urvo-batch-%A_%a.log
# One task of a Slurm job array over a batch list: task N plays the N-th
# recording of LIST (counted from 1, blank lines and '#' comments not
# counted, as urvo-play --batch reads it), so --array=1-COUNT covers the
# list, with COUNT from urvo-batch-count.sh. Each task writes its record
# to REPORTS/N.json; after the array, --merge joins them.
#
#   sbatch --array=1-$(scripts/urvo-batch-count.sh LIST) scripts/urvo-slurm-array.sh LIST REPORTS -- URVO-PLAY-OPTIONS...
#   scripts/urvo-slurm-array.sh --merge REPORTS REPORT
#
# A task that is run again (requeued, or the array resubmitted) skips the
# outputs that exist, which urvo-play only ever renames into place once
# complete. Exit: urvo-play's (0 done or skipped, 1 failed, 2 usage).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if [[ ${1:-} == --merge ]]; then
  [[ $# -eq 3 ]] || { echo "usage: $0 --merge REPORTS REPORT" >&2; exit 2; }
  shopt -s nullglob
  parts=("$2"/*.json)
  [[ ${#parts[@]} -gt 0 ]] || { echo "urvo-slurm-array.sh: no reports in $2" >&2; exit 1; }
  exec "$here/urvo-merge-reports.sh" "$3" "${parts[@]}"
fi
if [[ $# -lt 2 || ${3:---} != -- ]]; then
  echo "usage: $0 LIST REPORTS -- URVO-PLAY-OPTIONS...   (in a job array: \$SLURM_ARRAY_TASK_ID from 1)" >&2
  exit 2
fi
list=$1 reports=$2
shift 2
[[ $# -eq 0 ]] || shift
task=${SLURM_ARRAY_TASK_ID:?"urvo-slurm-array.sh runs as a task of a job array (sbatch --array=1-N)"}
mkdir -p "$reports"
exec "${URVO_PLAY:-urvo-play}" --batch "$list" --item "$task" --report "$reports/$task.json" "$@"
