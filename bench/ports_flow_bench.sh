#!/bin/bash
# Ports flowing between two simulated blades, end to end, at scale: a server on a control-plane
# bladesim, a client on a fast-path bladesim with N Ethernet ports, TCP on the loopback.
# Prints, per round, the time from the client's start to every port's zelvo interface existing,
# from a carrier loss on every port to the last running-state request on the control plane,
# and from the client's restart to every port bound again. Logging is gated to errors.
#
#   ninja -C build korvid bladesim korvid-cli
#   bench/ports_flow_bench.sh [PORTS [ROUNDS]]      # defaults 1000 3
#
# Times are taken by polling the simulators every 20 ms; what is measured includes the
# polling's own `bladesim ctl` calls on a machine shared with the daemons.
set -u
N=${1:-1000}
ROUNDS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KORVID_BUILD_DIR:-$ROOT/build}
B=$BUILD/bladesim/bladesim C=$BUILD/libconsole/korvid-cli K=$BUILD/kor-vid/korvid
for x in "$B" "$C" "$K"; do
    [ -x "$x" ] || { echo "missing $x (ninja -C build korvid bladesim korvid-cli)" >&2; exit 1; }
done

D=$(mktemp -d /tmp/korvid-bench.XXXXXX)
S=kvbs$$ F=kvbf$$
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
    sleep 0.5
    for p in "${PIDS[@]}"; do kill -KILL "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -f "/tmp/.$S" "/tmp/.$F"
    rm -rf "$D"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$D" || exit 1

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc; }
until_ok() { # command...: poll every 20 ms, give up after 120 s
    local end=$((SECONDS + 120))
    until "$@"; do
        [ $SECONDS -lt $end ] || { echo "timed out: $*" >&2; exit 1; }
        sleep 0.02
    done
}
zelvo_ports() { [ "$("$B" ctl --socket cp.sock link show | grep -c ' xflags=0x00a0')" -ge "$N" ]; }
running_requests() { [ "$("$B" ctl --socket cp.sock requests | grep -c '^SETRUNNING')" -ge "$N" ]; }
bound() { [ "$("$C" -s "/tmp/.$S" show daemon ports | grep -v 'gr=' | grep -c '^  \* p[0-9]*: ')" -ge "$N" ]; }
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
start() { # name sim conf: sets STARTED
    KORVID_SIMULATOR=$D/$2.sock "./$1" -F -f -D ifd_loglevel=3 -p "$D/$1.pid" -c "$3" \
        </dev/null >>"$D/$1.log" 2>&1 &
    STARTED=$!
    PIDS+=("$STARTED")
}

ln -s "$K" "$S"
ln -s "$K" "$F"
echo "ports=$N rounds=$ROUNDS"
for r in $(seq "$ROUNDS"); do
    rm -f cp.sock fp.sock
    "$B" serve --socket cp.sock 2>/dev/null &
    PIDS+=($!)
    "$B" serve --socket fp.sock 2>/dev/null &
    PIDS+=($!)
    until_ok "$B" ctl --socket cp.sock stats >/dev/null 2>&1
    until_ok "$B" ctl --socket fp.sock stats >/dev/null 2>&1
    "$B" ctl --socket fp.sock link add-range p 1 "$N" up >/dev/null
    port=$(free_port)
    printf 'mode server\ncp_address 127.0.0.1\ncp_port %s\nblade_id 1\n' "$port" >s.conf
    printf 'mode client\ncp_address 127.0.0.1\ncp_port %s\nblade_id 2\n' "$port" >c.conf
    start "$S" cp s.conf
    until_ok "$C" -s "/tmp/.$S" show daemon pid >/dev/null 2>&1

    t=$(now)
    start "$F" fp c.conf
    client=$STARTED
    until_ok zelvo_ports
    advertise=$(since "$t")

    "$B" ctl --socket cp.sock requests clear >/dev/null
    t=$(now)
    "$B" ctl --socket fp.sock link flap 'p*' 1 >/dev/null
    until_ok running_requests
    carrier=$(since "$t")

    kill -INT "$client"
    wait "$client" 2>/dev/null
    "$B" ctl --socket cp.sock zelvo clear >/dev/null
    t=$(now)
    start "$F" fp c.conf
    until_ok bound
    rebind=$(since "$t")
    [ -z "$("$B" ctl --socket cp.sock zelvo)" ] || echo "warning: ports created again" >&2

    printf 'round %d: advertise %.3f s, carrier loss %.3f s, rebind %.3f s\n' \
        "$r" "$advertise" "$carrier" "$rebind"
    cleanup
    mkdir -p "$D" && cd "$D" && ln -s "$K" "$S" && ln -s "$K" "$F"
    PIDS=()
done
