#!/usr/bin/env bash
# Runs one NUnit 2.6 test assembly with the console runner on Mono and prints its
# outcome as one line, "N passed, N failed" (also "N not run" when some were not),
# also kept in <work directory>/summary.txt.
# Usage: run-nunit.sh <tests.dll> <work directory> [<fixture or test to run alone>]
set -euo pipefail
assembly=$1
work=$2
only=()
if [ $# -ge 3 ]; then
  only=(-run="$3")
fi
mkdir -p "$work"
result="$work/TestResult.xml"
rm -f "$result" "$work/summary.txt"
status=0
# -nothread keeps the tests on the runner's main thread; -noshadow runs the
# assembly where it lies, beside libtarvo.so.
nunit-console -nologo -noshadow -nothread -labels -xml="$result" "${only[@]}" "$assembly" || status=$?
if [ ! -s "$result" ]; then
  echo "0 passed, 1 failed (no result file: the runner stopped, status $status)" |
    tee "$work/summary.txt"
  exit 1
fi
python3 - "$result" "$work/summary.txt" <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = ET.parse(sys.argv[1]).getroot().iter("test-case")
passed = failed = not_run = 0
for case in cases:
    if case.get("executed") != "True":
        not_run += 1
    elif case.get("success") == "True":
        passed += 1
    else:
        failed += 1
        print("FAILED:", case.get("name"))
line = f"{passed} passed, {failed} failed"
if not_run:
    line += f", {not_run} not run"
print(line)
with open(sys.argv[2], "w") as summary:
    summary.write(line + "\n")
PY
exit $status
