#!/usr/bin/env bash
# Steinberg's VST3 validator in its extensive mode on the built bundle, as the format's own
# conformance suite. Passes only when the validator exits 0, reports no failed test and lists
# exactly the parameters KIVARA exports: its own seventeen and the wrapper's Bypass.
# Usage: validator.sh <validator> <KIVARA.vst3> <scratch folder>
# Exits 77 (skipped) where the validator is not there.
set -uo pipefail

validator="$1"
scratch="$3"
expectedParameters=18

if [ ! -x "$validator" ]; then
    echo "SKIPPED: no VST3 validator at $validator"
    exit 77
fi

# The validator finds the module by the bundle's own name: no trailing "/../..".
bundle=$(cd "$2" && pwd -P) || exit 1

# The validator writes files into its working folder: keep them inside the build tree.
rm -rf "$scratch"
mkdir -p "$scratch"
cd "$scratch" || exit 1

"$validator" -e "$bundle" > validator.log 2>&1
status=$?

result=$(grep -E '^Result: [0-9]+ tests passed, [0-9]+ tests failed' validator.log | tail -n 1)
parameters=$(sed -n 's/.*This component exports \([0-9]*\) parameter(s).*/\1/p' validator.log | head -n 1)

echo "validator exit status: $status"
echo "${result:-no result line}"
echo "parameters exported: ${parameters:-none listed}"

failed=0

if [ "$status" -ne 0 ]; then
    failed=1
fi

if ! grep -qE '^Result: [0-9]+ tests passed, 0 tests failed$' <<< "$result"; then
    echo "the validator reports failed tests:"
    grep -E -B2 'Failed\]|ERROR' validator.log | head -n 60
    failed=1
fi

if [ "$parameters" != "$expectedParameters" ]; then
    echo "expected $expectedParameters parameters"
    grep -E 'Parameter [0-9]+ \(id=' validator.log | head -n 40
    failed=1
fi

echo "full log: $scratch/validator.log"
exit "$failed"
