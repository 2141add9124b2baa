#!/usr/bin/env bash
# The full refresh beside the reference, in one run, against one fake cloud:
#  - auth_bench's full_refresh: 200 refreshes through the sign-in's single refresh entry
#    (slot, lock, grant, rotation, persistence), p50/p95 of one;
#  - the reference: one curl process POSTing the same grant to the same endpoint 200 times on
#    one kept-alive connection (each with a token of its own, so each is a real rotation),
#    p50/p95 of one request; the first request, which pays the TLS handshake, is left out.
# Target: the refresh's p50 at most the reference's p50 + 15 ms.
# The service's socket token (ensure_fresh_token from memory) is not measured yet: the service
# does not answer it so far.
#
# Every request of the curl config names the CA: curl reuses a connection only for requests
# with the same TLS settings.
#
# Usage: bench/auth/run.sh [--build DIR]
set -euo pipefail

build=build
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
bench=$build/bench/auth_bench
cloud_binary=$build/tests/peers/fake-cloud
for binary in "$bench" "$cloud_binary"; do
  [ -x "$binary" ] || { echo "build the auth_bench and fake-cloud targets first" >&2; exit 1; }
done
count=200
apikey=anon-key-for-bench

root=$(mktemp -d /var/tmp/corvane-auth-bench-XXXXXX)
cloud_pid=
cleanup() {
  [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null && wait "$cloud_pid" 2>/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

"$cloud_binary" --pki-dir "$root/pki" --auth 127.0.0.2 --apikey "$apikey" > "$root/cloud.out" &
cloud_pid=$!
for _ in $(seq 100); do grep -q '^READY ' "$root/cloud.out" 2>/dev/null && break; sleep 0.05; done
ready=$(grep '^READY ' "$root/cloud.out") || { echo "fake-cloud did not start" >&2; exit 1; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$ready"; }
auth=$(field auth) ca=$(field ca) control=$(field control)

new_family() { curl -sf "$control/_control/family?user=bench-user&email=bench@example.com" | python3 -c 'import json,sys; print(json.load(sys.stdin)["refresh_token"])'; }

export HOME=$root CORVANE_SUPPORT_DIR=$root/data XDG_DATA_HOME=$root/share XDG_STATE_HOME=$root/state
export CORVANE_AUTH_ORIGIN=$auth CORVANE_AUTH_APIKEY=$apikey SSL_CERT_FILE=$ca
mkdir -p -m 700 "$CORVANE_SUPPORT_DIR"
(umask 077; printf '{"email":"bench@example.com","refresh_token":"%s","user_id":"bench-user"}' "$(new_family)" \
  > "$CORVANE_SUPPORT_DIR/auth.json")

echo "== auth_bench: full refresh, $count times"
"$bench" --benchmark_counters_tabular=true

echo "== reference: curl POST of the grant, $count times on one connection"
config=$root/curl.config
for n in $(seq 0 "$count"); do
  [ "$n" -gt 0 ] && echo "next" >> "$config"
  cat >> "$config" <<CONFIG
url = "$auth/auth/v1/token?grant_type=refresh_token"
cacert = "$ca"
header = "apikey: $apikey"
header = "Content-Type: application/json"
data = "{\"refresh_token\":\"$(new_family)\"}"
output = "/dev/null"
write-out = "%{time_total} %{num_connects}\\n"
CONFIG
done
curl -s -K "$config" | python3 -c '
import sys
rows = [line.split() for line in sys.stdin if line.strip()]
connects = sum(int(r[1]) for r in rows[1:])
ms = sorted(float(r[0]) * 1000 for r in rows[1:])
pick = lambda f: ms[min(len(ms) - 1, int(f * (len(ms) - 1) + 0.5))]
print(f"reference: {len(ms)} requests after the first, {connects} new connections, p50_ms={pick(0.5):.2f} p95_ms={pick(0.95):.2f}")
'
