#!/usr/bin/env bash
# Times the network gateway in the path of a transfer: storescu sends a CT
# series straight to an Orthanc, then the same series to obscurion-cli
# --listen, which anonymizes each instance and forwards it to a second,
# empty Orthanc. Each leg is timed from the first byte sent until the
# destination holds every instance (its REST API counts them). Both
# Orthancs and the gateway run on loopback ports of their own, in a folder
# of the script's own, and are stopped at the end.
#
#   bench/gateway_bench.sh [--count N] [--work DIR] [--build DIR] [-- GATEWAY-OPTIONS...]
#
# --count: instances (default 2000, CT slices of 512 KB from the corpus
# generator). Options after -- go to the gateway (e.g. --basic-profile).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
count=2000
work="${TMPDIR:-/tmp}/obscurion-gateway-bench"
build="${OBSCURION_BUILD:-$root/build}"
gateway_options=()
while [ $# -gt 0 ]; do
    case "$1" in
        --count) count="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --build) build="$2"; shift 2 ;;
        --) shift; gateway_options=("$@"); break ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
cli="$build/src/app/obscurion-cli"
for tool in storescu Orthanc curl "$cli" "$build/bench/obscurion-corpus"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# An Orthanc of its own in $1 on DICOM port $2 and HTTP port $3, AE title $4.
start_orthanc() {
    mkdir -p "$1/storage"
    cat >"$1/orthanc.json" <<EOF
{ "Name": "bench", "StorageDirectory": "$1/storage", "IndexDirectory": "$1/storage",
  "DicomServerEnabled": true, "DicomAet": "$4", "DicomPort": $2,
  "HttpServerEnabled": true, "HttpPort": $3, "RemoteAccessAllowed": false,
  "AuthenticationEnabled": false, "DicomCheckCalledAet": false,
  "DicomAlwaysAllowStore": true, "DicomAlwaysAllowEcho": true, "Plugins": [],
  "SaveJobs": false, "StorageCompression": false }
EOF
    Orthanc "$1/orthanc.json" >"$1/orthanc.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 300); do
        curl -sf "http://127.0.0.1:$3/system" >/dev/null && return 0
        sleep 0.1
    done
    echo "Orthanc did not start: $1/orthanc.log" >&2
    exit 1
}

# Seconds until the Orthanc on HTTP port $1 holds $2 instances.
wait_for_instances() {
    for _ in $(seq 36000); do
        held=$(curl -sf "http://127.0.0.1:$1/statistics" | python3 -c 'import json,sys; print(json.load(sys.stdin)["CountInstances"])')
        [ "$held" -ge "$2" ] && return 0
        sleep 0.05
    done
    echo "the destination holds $held of $2" >&2
    exit 1
}

now() { date +%s.%N; }

echo "== making $count CT instances"
"$build/bench/obscurion-corpus" ct "$work/ct" "$count" >/dev/null
mapfile -t files < <(find "$work/ct" -type f | sort)
mb=$(du -sm "$work/ct" | cut -f1)

direct_dicom=$(free_port); direct_http=$(free_port)
start_orthanc "$work/direct" "$direct_dicom" "$direct_http" DIRECT
forward_dicom=$(free_port); forward_http=$(free_port)
start_orthanc "$work/forwarded" "$forward_dicom" "$forward_http" FORWARDED

echo "== storescu -> Orthanc"
start=$(now)
TCP_NODELAY=1 storescu -aec DIRECT 127.0.0.1 "$direct_dicom" "${files[@]}" >/dev/null
wait_for_instances "$direct_http" "$count"
direct=$(echo "$(now) - $start" | bc)

echo "== storescu -> obscurion-cli --listen -> Orthanc"
gateway_port=$(free_port)
mkdir -p "$work/gateway"
(cd "$work/gateway" && exec "$cli" --no-config --key "$work/gateway/bench.key" \
    --listen "$gateway_port" --forward "FORWARDED@127.0.0.1:$forward_dicom" \
    "${gateway_options[@]}" out) >"$work/gateway/gateway.txt" 2>&1 &
gateway_pid=$!
pids+=("$gateway_pid")
for _ in $(seq 300); do
    echoscu -aec OBSCURION 127.0.0.1 "$gateway_port" >/dev/null 2>&1 && break
    sleep 0.1
done
start=$(now)
TCP_NODELAY=1 storescu -aec OBSCURION 127.0.0.1 "$gateway_port" "${files[@]}" >/dev/null
wait_for_instances "$forward_http" "$count"
through=$(echo "$(now) - $start" | bc)
kill -TERM "$gateway_pid"
wait "$gateway_pid" || true

printf '\n%-44s %8s %10s %8s\n' "path ($count instances, $mb MB)" "seconds" "inst/s" "ratio"
printf '%-44s %8.1f %10.1f %8s\n' "storescu -> Orthanc" "$direct" "$(echo "$count / $direct" | bc -l)" "1.00"
printf '%-44s %8.1f %10.1f %8.2f\n' "storescu -> gateway -> Orthanc" "$through" \
    "$(echo "$count / $through" | bc -l)" "$(echo "$through / $direct" | bc -l)"
tail -n 1 "$work/gateway/gateway.txt"
