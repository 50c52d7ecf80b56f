#!/usr/bin/env bash
# Runs a host that declares 512 samples per block and sends 1,024 under valgrind: fails on any
# invalid write, or if the host does not finish. The wrapper's copy of the host's 1,024 samples
# out of its 512-sample buffer reads past that buffer; those reads are the framework's, are
# counted here and are why a host must keep to the block size it declared.
# Usage: oversized-block.sh <kivara_oversized_block_host> <KIVARA.vst3> <scratch folder>
set -uo pipefail

host="$1"
bundle="$2"
scratch="$3"

mkdir -p "$scratch"
log="$scratch/valgrind.log"

valgrind --tool=memcheck --error-limit=no --log-file="$log" "$host" "$bundle"
status=$?

writes=$(grep -c 'Invalid write' "$log")
reads=$(grep -c 'Invalid read' "$log")
echo "host exit status: $status; valgrind: $writes invalid writes, $reads invalid reads (log: $log)"

if [ "$writes" -ne 0 ]; then
    grep -A12 'Invalid write' "$log" | head -n 80
    exit 1
fi

exit "$status"
