#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the tour with DAVEVAR_TRACE as the README shows: the file written at
# exit must hold the tracks and events a user opens in Perfetto, and
# tools/trace-report must summarise it (and draw it where matplotlib is).
set -euo pipefail
tour=$1
report=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

DAVEVAR_TRACE=tour.json "$tour" >tour.log 2>&1 || fail "the traced tour failed: $(tail tour.log)"
python3 - tour.json <<'PY' || fail "the trace lacks what the tour did"
import json, sys
trace = json.load(open(sys.argv[1]))
events = trace["traceEvents"]
names = {e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
for track in ("ui loop 1", "io loop 2", "worker 1"):
    assert track in names, f"no track {track!r} among {sorted(names)}"
kinds = {(e["args"]["loop"], e["name"]) for e in events if e["ph"] == "X"}
for loop, kind in (("ui loop 1", "task"), ("ui loop 1", "timer"), ("io loop 2", "async"), ("io loop 2", "file"),
                   ("serial loop 3", "task"), ("concurrent loop 4", "task")):
    assert (loop, kind) in kinds, f"no {kind} on {loop}"
assert all("wait_us" in e["args"] for e in events if e["ph"] == "X" and e["name"] == "task")
assert any(e["ph"] == "b" and e["cat"] == "file" for e in events), "no file transfer slice"
assert any(e["ph"] == "C" and e["name"] == "pool threads" for e in events), "no pool counter"
PY

"$report" tour.json >report.txt || fail "trace-report failed"
grep -Eq '^io loop 2 +file +1 ' report.txt || fail "no file row in the report: $(cat report.txt)"
grep -Eq '^ui loop 1 +timer +3 ' report.txt || fail "no timer row in the report: $(cat report.txt)"
if python3 -c 'import matplotlib' 2>/dev/null; then
  "$report" tour.json --png tour.png >/dev/null || fail "trace-report --png failed"
  [[ $(head -c 4 tour.png | tail -c 3) == PNG ]] || fail "tour.png is no PNG"
fi
# Transfers one after another may share an id (a finished one's), and a
# thread's events come together: each end pairs with the begin before it.
cat >reused.json <<'JSON'
{"traceEvents":[
{"ph":"b","cat":"file","name":"read","id":"0x1","pid":1,"tid":1,"ts":10,"args":{"loop":"io loop 1","bytes":8}},
{"ph":"b","cat":"file","name":"read","id":"0x1","pid":1,"tid":1,"ts":30,"args":{"loop":"io loop 1","bytes":8}},
{"ph":"e","cat":"file","name":"read","id":"0x1","pid":1,"tid":2,"ts":14},
{"ph":"e","cat":"file","name":"read","id":"0x1","pid":1,"tid":2,"ts":36}]}
JSON
"$report" reused.json >reused.txt || fail "trace-report failed on reused ids"
grep -Eq '^io loop 1 +read +2 +4\.0 +6\.0 +6\.0$' reused.txt || fail "transfers sharing an id paired wrong: $(cat reused.txt)"
# A path that cannot be written is reported once and changes nothing else.
DAVEVAR_TRACE=missing/tour.json "$tour" >untraced.log 2>&1 || fail "the tour failed with an unwritable trace path"
grep -q "cannot trace to DAVEVAR_TRACE=missing/tour.json" untraced.log || fail "no line about the trace path"
[[ ! -e missing ]] || fail "an unwritable trace path made something"
echo "traced tour: $(python3 -c 'import json; print(len(json.load(open("tour.json"))["traceEvents"]))') events"
