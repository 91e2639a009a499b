#!/usr/bin/env bash
# The README's cluster recipe on a real scheduler:
#   demo.sh BUILD_DIRECTORY
# makes a cohort of four masks in examples/out/slurm-cohort/, runs the
# README's SLURM command on a one-machine cluster (cluster.sh), prints what
# the scheduler did, and checks every map against a run of the tool on the
# same mask. Exits non-zero if a job or a check fails.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?usage: demo.sh BUILD_DIRECTORY}" && pwd)
cohort=$source/examples/out/slurm-cohort

# The one shell block of the README's cluster section that runs snakemake.
recipe=$(awk '
  /^## / { inSection = ($0 == "## Processing a cohort on a SLURM cluster") }
  inSection && /^```sh$/ { inBlock = 1; block = ""; next }
  inBlock && /^```$/ { inBlock = 0; if (block ~ /snakemake /) print block; next }
  inBlock { block = block $0 "\n" }' "$source/README.md")
if [ -z "$recipe" ]; then
  echo "demo.sh: no snakemake command in the README's cluster section" >&2
  exit 1
fi

rm -rf "$cohort"
mkdir -p "$cohort/masks" "$cohort/direct"
cd "$cohort"
cp "$source/examples/cohort/Snakefile" "$source/examples/cohort/runMemory.py" .
"$build/makeSample" masks/sample64.mha >/dev/null
"$build/makeBenchMask" sphere 96 masks/sphere96.mha >/dev/null
"$build/makeBenchMask" blobs 80 masks/blobs80.mha >/dev/null
"$build/makeBenchMask" blobs 128 masks/blobs128.mha >/dev/null
echo "Cohort: $(cd masks && echo *.mha) in $cohort"
echo
echo "Running through SLURM:"
echo "$recipe"

export PATH="$build:$PATH"
status=0
bash "$here/cluster.sh" bash -euo pipefail -c "$recipe" >run.log 2>&1 || status=$?
grep -E "^Submitted batch job|^SLURM's record|^  job " run.log || true
if [ "$status" -ne 0 ]; then
  echo
  echo "The run failed (status $status); its output:"
  cat run.log
  exit "$status"
fi

echo
echo "Every map against a run of the tool on the same mask:"
failed=0
for mask in masks/*.mha; do
  case=$(basename "$mask" .mha)
  ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS=2 Pelmora "$mask" "direct/$case" >/dev/null
  if cmp -s "results/$case-ddm.raw" "direct/$case-ddm.raw" &&
    cmp -s "results/$case-ddm.mhd" "direct/$case-ddm.mhd"; then
    echo "  $case: the same ($(stat -c %s "results/$case-ddm.raw") bytes of voxel data)"
  else
    echo "  $case: DIFFERS from the direct run"
    failed=1
  fi
done
if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "All maps checked; no SLURM or munge process of the demo is left running."
