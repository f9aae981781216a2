#!/bin/sh
# N ports on the real kernel against N ports on the simulator, in one run. First the client on
# the real kernel (veth ports in a namespace, server on a simulated control plane): the time
# from the client's start to every port listed by the server, then the time from an overflow
# of its link monitor (the client stopped while alias changes fill its receive buffer) to every
# port owned again with the carrier of its far end, after the client's re-execution. Then the
# same number of ports between two simulated blades (ports_flow_bench.sh, one round). Runs as
# root.
#
#   ninja -C build korvid bladesim korvid-cli korvid_fastclock
#   bench/realkernel_ports.sh [PORTS]      # default 1000
set -u
N=${1:-1000}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export KORVID_BUILD_DIR=${KORVID_BUILD_DIR:-$ROOT/build}
echo "=== real kernel, $N veth ports"
KORVID_REALKERNEL_PORTS=$N /usr/bin/python3 -m pytest -q -s -p no:cacheprovider \
    "$ROOT/tests/system/test_realkernel.py" -k "reach or overflow" 2>&1 |
    grep -oE 'realkernel:.*|[0-9]+ (passed|failed).*'
echo "=== bladesim, $N ports"
"$ROOT/bench/ports_flow_bench.sh" "$N" 1
