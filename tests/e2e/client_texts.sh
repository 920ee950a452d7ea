#!/usr/bin/env bash
# The real clients still print what tests/fixtures/clients holds: every line,
# on the same channel. A release with a fixture of its own (openssh-8.4.tsv)
# is held to it, any other to the system's (openssh.tsv, psftp.tsv).
# Exit 77 (skipped) without sshd or a client.
set -u
src=${1:?usage: client_texts.sh SOURCE_DIR}
out=$(mktemp -d /tmp/qavx-client-texts-XXXXXX) || exit 1
trap 'rm -rf -- "$out"' EXIT

timeout 240 "$src/scripts/capture-client-texts" --release "$out"
rc=$?
((rc == 77)) && exit 77
((rc == 0)) || { echo "capture-client-texts failed ($rc)" >&2; exit 1; }

status=0
for got in "$out"/*.tsv; do
    name=$(basename "$got" .tsv)
    want=$src/tests/fixtures/clients/$name.tsv
    [[ -f $want ]] || want=$src/tests/fixtures/clients/${name%%-*}.tsv
    if ! cmp -s "$want" "$got"; then
        echo "$name prints something other than ${want#"$src"/}:" >&2
        diff -u "$want" "$got" | head -n 60 | cut -c1-300 >&2
        echo "(rerun scripts/capture-client-texts [--release] tests/fixtures/clients and read docs/clients.md)" >&2
        status=1
    fi
done
exit $status
