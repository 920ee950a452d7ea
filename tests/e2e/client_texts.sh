#!/usr/bin/env bash
# The real clients still print what tests/fixtures/clients holds: every line,
# on the same channel. Exit 77 (skipped) without sshd or a client.
set -u
src=${1:?usage: client_texts.sh SOURCE_DIR}
out=$(mktemp -d /tmp/qavx-client-texts-XXXXXX) || exit 1
trap 'rm -rf -- "$out"' EXIT

timeout 240 "$src/scripts/capture-client-texts" "$out"
rc=$?
((rc == 77)) && exit 77
((rc == 0)) || { echo "capture-client-texts failed ($rc)" >&2; exit 1; }

status=0
for fixture in "$src"/tests/fixtures/clients/*.tsv; do
    client=$(basename "$fixture" .tsv)
    if ! cmp -s "$src/tests/fixtures/clients/$client.tsv" "$out/$client.tsv"; then
        echo "$client prints something other than tests/fixtures/clients/$client.tsv:" >&2
        diff -u "$src/tests/fixtures/clients/$client.tsv" "$out/$client.tsv" | head -n 60 | cut -c1-300 >&2
        echo "(rerun scripts/capture-client-texts tests/fixtures/clients and read docs/clients.md)" >&2
        status=1
    fi
done
exit $status
