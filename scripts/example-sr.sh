#!/usr/bin/env bash
# SR matrices on the bundled example: builds the program and the example
# generator, writes the example inputs into testdata/ (as scripts/example.sh
# does), saves a coarser grid for the matrix (16 km cells split once where
# people live, in all three layers), builds the SR matrix of its three
# layers on this machine, predicts the example's emissions through it, and
# compares the prediction with a steady run of the same emissions on the
# same grid settings.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}

echo "== building tovra and makeexample"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target tovra makeexample | tail -n 1

echo "== writing the example inputs"
export TOVRA_SRC=$root
build/src/tools/makeexample/makeexample testdata

out=$root/example/sr
mkdir -p "$out"
tovra=build/src/tovra/tovra
config=--config=testdata/example.toml
grid=(--VarGrid.VariableGridDx=16000 --VarGrid.VariableGridDy=16000 --VarGrid.Xnests=5,2
  --VarGrid.Ynests=5,2 --VarGrid.HiResLayers=3 --VariableGridData="$out/grid.gob")

# Runs a step with its log in a file; shows the log's end if it fails.
step() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "example-sr: $* failed (log: $log)" >&2
    exit 1
  fi
}

echo "== tovra grid (16 km cells, split once where people live, in all three layers)"
step "$out/grid.log" "$tovra" grid "$config" "${grid[@]}"

echo "== tovra sr (layers 0, 1 and 2: one model run per cell, on this machine)"
rm -f "$out/sr.ncf"
start=$SECONDS
step "$out/sr.log" "$tovra" sr "$config" "${grid[@]}" --layers=0,1,2 --SR.OutputFile="$out/sr.ncf"
echo "$(grep -c 'Finished writing results' "$out/sr.log") model runs in $((SECONDS - start)) s"

echo "== tovra sr predict (the example's emissions through the matrix)"
start=$SECONDS
step "$out/predict.log" "$tovra" sr predict "$config" --SR.OutputFile="$out/sr.ncf" \
  --OutputFile="$out/predicted.shp"
grep -h 'plume height' "$out/predict.log" || true
echo "predicted in $((SECONDS - start)) s"

echo "== tovra run steady (the same emissions, for comparison)"
step "$out/steady.log" "$tovra" run steady "$config" "${grid[@]}" --OutputFile="$out/steady.shp"

echo "== results"
echo "SR matrix:  $out/sr.ncf (ncdump -h shows its layout)"
echo "prediction: $out/predicted.shp (with .shx, .dbf, .prj)"
summary() {
  ogrinfo -q -dialect SQLite -sql "SELECT COUNT(*) AS cells, \
SUM(TotalPM25 * ST_Area(geometry)) / SUM(ST_Area(geometry)) AS mean_pm25, \
MAX(TotalPM25) AS max_pm25 FROM $2" "$out/$2.shp" |
    awk -F' = ' -v what="$1" '/ = /{sub(/^ +/, "", $1); sub(/ \(.*\)$/, "", $1); v[$1] = $2}
      END {printf "%-22s %5d ground-level cells, TotalPM25 area mean %.4g, max %.4g μg/m³\n",
           what, v["cells"], v["mean_pm25"], v["max_pm25"]}'
}
summary "sr predict:" predicted
summary "run steady:" steady
