#!/usr/bin/env bash
# Prints one line per report kind, format, selection and number of cores:
# the size and SHA-256 of what `kadrun report` wrote (standard output, then
# standard error and the exit status), the moment "made" blanked out and a
# workbook taken as its XML parts without the zip's dates.  Two builds made
# the same reports when their listings are the same:
#
#   tools/report_outputs.sh OLD/kadrun DIR [FIRST_YEAR LAST_YEAR] > old.txt
#   tools/report_outputs.sh NEW/kadrun DIR [FIRST_YEAR LAST_YEAR] > new.txt
#   diff old.txt new.txt
#
# DIR is a station directory, such as the report benchmark's data set:
#   build/tools/kadrun-report-bench --generate-only --dir DIR
set -euo pipefail
kadrun="$1"
dir="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

first="${3:-2015}"  # the data set's first and last year (the benchmark's by default)
last="${4:-2024}"

blank_made() { sed -E 's/made [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}/made -/g'; }

# name: the report's arguments after --dir DIR
reports=(
  "days text|days --format text"
  "days csv|days --format csv"
  "days html|days --format html"
  "days xlsx|days --format xlsx"
  "events text|events --format text"
  "events csv|events --format csv"
  "events html|events --format html"
  "events1y xlsx|events --format xlsx --from $last-01-01"
  "totals text|totals --period month --format text --from $first-01-01 --to $last-12-31"
  "totals csv|totals --period month --format csv --from $first-01-01 --to $last-12-31"
  "totals html|totals --period week --format html --from $first-01-01 --to $last-12-31"
  "totals xlsx|totals --period month --format xlsx --from $first-01-01 --to $last-12-31"
  "days-some csv|days --format csv --from $first-03-01 --to $first-06-30 --staff 3 --staff 200"
  "events-some html|events --format html --from $first-03-01 --to $first-06-30 --staff 3 --staff 200"
  "events-some text|events --format text --from $first-03-01 --to $first-06-30 --staff 3 --staff 200"
)
for cores in 0 0,1 all; do
  for entry in "${reports[@]}"; do
    name="${entry%%|*}"
    read -r -a args <<<"${entry#*|}"
    run=("$kadrun" report --dir "$dir" "${args[@]}")
    [ "$cores" = all ] || run=(taskset -c "$cores" "${run[@]}")
    status=0
    "${run[@]}" >"$scratch/out" 2>"$scratch/err" || status=$?
    if [[ "$name" == *xlsx ]]; then
      # The XML parts in name order; core.xml holds the moment the workbook was made.
      (cd "$scratch" && rm -rf x && mkdir x && cd x && unzip -q ../out && find . -type f ! -name core.xml | sort |
         while read -r part; do echo "== $part"; cat "$part"; done) >"$scratch/flat"
      mv "$scratch/flat" "$scratch/out"
    fi
    { blank_made <"$scratch/out"; echo "== stderr"; blank_made <"$scratch/err"; echo "== exit $status"; } >"$scratch/all"
    printf '%-16s cores=%-4s %12s %s\n' "$name" "$cores" "$(stat -c %s "$scratch/all")" \
      "$(sha256sum <"$scratch/all" | cut -c1-16)"
  done
done
