"""The seeded whole-system checker: a control-plane blade with its server and three or four
fast-path blades with their clients, driven by random operations drawn from a seed (link
changes on the fast-path blades, operator changes on the control plane, daemons killed and
restarted, kernel faults), with the invariants an operator relies on checked after every burst
once the system has gone quiet.

A run is a list of operations, its first one the blades' links; the list is written as JSON
lines as it is played, so a run that breaks an invariant can be played again exactly:
KORVID_CHAOS_SEED=S KORVID_CHAOS_REPLAY=FILE (the same blades, links and operations, in the
same bursts)."""

import collections
import fnmatch
import json
import os
import random
import shutil
import signal
import struct
import time

from ports_flow_rig import Ports
from bladesim_fixture import NlSock, RTM_SETLINK, IFLA_IFNAME, ifinfomsg, rtattr
from robustness_rig import FASTCLOCK, RobustRig, sanitized

GRACE = 5  # local_grace_time of the server, seconds
IFF_UP, IFF_RUNNING = 0x1, 0x40
ZELVO_LOCAL, ZELVO_PORT, INFRA, FP_OUTPUT = 0x20, 0x80, 0x100, 0x200
CP_BLADE = 1

# The control plane's own links: never the daemon's to change.
CP_LINKS = [["lo", "type", "loopback", "mac", "none", "noarp", "up", "bladeinfo", "1,1"],
            ["mgmt0", "up", "bladeinfo", "1,1", "mac", "00:50:56:00:00:01"],
            ["cpx0", "up", "bladeinfo", "1,1", "mac", "00:50:56:00:00:02", "mtu", "9000"]]

# Every configuration kind the checker mixes, as name patterns. The server's: fpib ports go at
# once with their client; infrastructure ports are created up and marked INFRA; the pattern
# x* gets FP_OUTPUT; sg* is refused. The clients': ig* is never advertised; deleting bp*
# drops the connection to the server; ib* is kept up and marked INFRA; au* is pinned up.
SERVER_CONF = ("ignore_interface mgmt0\nignore_interface sg*\nfpib fb*\n"
               "infrastructure ib*\nfp_xmit x*\n")
CLIENT_CONF = "ignore_interface ig*\nfpib bp*\ninfrastructure ib*\nalways_up au*\n"

# Port names of blade B: one kind each, B keeps them apart between blades. svtiN names have
# the uid N: svti00B shares its uid with svtiB on the same blade, svti0C with svtiC on the next
# blade C. The first blade also has a port named like one of the control plane's own links.
KINDS = ["e{b}a", "e{b}b", "e{b}c", "x{b}a", "fb{b}", "ib{b}", "bp{b}", "au{b}", "ig{b}",
         "sg{b}", "lb{b}", "svti{b}", "svti00{b}", "svti0{c}"]
CP_NAMED = "cpx0"
MTUS = [1280, 1400, 1500, 4000, 9000]

# How long a daemon may take to answer its console at a start, to read a fault, or to end
# when told to: a cap for a machine loaded many times over, not an expectation.
CONSOLE_TIMEOUT = 120.0
WAIT_LIMIT = 120.0
LOST = "we lost netlink synchronization"


def matches(name, patterns):
    return any(fnmatch.fnmatchcase(name, p) for p in patterns)


def server_ignored(name):
    return matches(name, ["sg*"])


def client_ignored(name):
    return matches(name, ["ig*"])


def fpib(name):
    return matches(name, ["fb*"])


def pinned_up_fp(name):
    """Ports whose fast-path link is kept up whatever the operator asks."""
    return matches(name, ["ib*", "au*"])


def pinned_up_cp(name):
    return matches(name, ["ib*"])


class Violation(AssertionError):
    pass


class Daemon:
    """One korvid of the run, with what the checker expects of it."""

    def __init__(self, key, blade, blade_id, conf):
        self.key = key
        self.blade = blade
        self.blade_id = blade_id
        self.conf = conf
        self.node = None
        self.up = False  # running, as far as the checker knows
        self.stopped = False  # SIGSTOP
        self.started_at = 0.0
        # When its current image began: no earlier than the first, no later than the second
        # (a start is seen when the console answers, a re-execution when it has happened).
        self.born = (0.0, 0.0)
        self.fast = False
        self.gone_at = None  # when it went away (clients), None while up
        # A client seen connected at the last quiet point, with no restart of its own or of
        # the server since: at its departure the server knows it as a peer.
        self.confirmed = False


class Chaos:
    """One seeded run on a RobustRig (daemons with sanitizer reports to files)."""

    def __init__(self, kit, seed, out_dir, replaying=False):
        self.seed = seed
        self.rng = random.Random(seed)
        self.rig = RobustRig(kit)
        self.out = os.path.join(out_dir, f"chaos-{seed}{'-replayed' if replaying else ''}.ops")
        self.ops_file = open(self.out, "w")
        self.played = 0
        self.counts = collections.Counter()
        self.faults = {}
        self.nblades = 0
        self.quiet_timeout = 60.0 if sanitized() else 40.0
        self.server_started = 0.0
        # name -> {attribute: value} of the last operator change still in force
        self.operator = {}
        self.cp_names_before = set()
        self.server_log_seen = 0
        self.cp_faulted = False  # a fault of the control plane's kernel since the last check
        self.peer_ports = {}  # blade -> its peer's ports at the last quiet point
        # blade -> (time its client was told to go, the ports the server held for it, the
        # ports running on its fast path then)
        self.departed = {}
        # blade -> infrastructure ports left without INFRA by a failed request (below)
        self.unmarked = {}

    # ---- set-up ---------------------------------------------------------------------------

    def draw_setup(self):
        """The blades' links at the start: most kinds of port on each fast-path blade."""
        self.fps = {b: None for b in range(2, 2 + self.rng.choice([3, 4]))}
        return {"op": "setup", "seed": self.seed,
                "links": {str(b): [[name] + self.link_options(name) for name in self.kinds(b)
                                   if not name.startswith("lb") and self.rng.random() < 0.8]
                          for b in self.fps}}

    def setup(self, op):
        """The blades and their links, as the setup operation gives them, and the daemons'
        configurations (the daemons start with the first operations)."""
        self.record(op)
        self.cp = self.rig.blade(*CP_LINKS)
        self.cp_own = {n: l for n, l in self.cp.show().items()}
        self.fps = {int(b): self.rig.blade(["lo", "type", "loopback", "mac", "none", "noarp",
                                            "up"], *links) for b, links in op["links"].items()}
        self.nblades = len(self.fps)
        self.server = Daemon("s", self.cp, CP_BLADE,
                             f"mode server\ncp_address 127.0.0.1\ncp_port 7000\n"
                             f"blade_id {CP_BLADE}\nlocal_grace_time {GRACE}\n{SERVER_CONF}")
        self.clients = {b: Daemon(f"c{b}", self.fps[b], b,
                                  f"mode client\ncp_address 127.0.0.1\ncp_port 7000\n"
                                  f"blade_id {b}\n{CLIENT_CONF}") for b in self.fps}
        self.daemons = {"s": self.server, **{d.key: d for d in self.clients.values()}}

    def kinds(self, b):
        c = b + 1 if b + 1 in self.fps else min(self.fps)
        return [k.format(b=b, c=c) for k in KINDS] + ([CP_NAMED] if b == min(self.fps) else [])

    def link_options(self, name):
        opts = ["up"] if self.rng.random() < 0.85 else []
        if name.startswith("lb"):
            return ["type", "loopback", "mac", "none", "noarp"] + opts
        if self.rng.random() < 0.2:
            opts += ["carrier", "off"]
        return opts

    # ---- the operation log ----------------------------------------------------------------

    def record(self, op):
        self.ops_file.write(json.dumps(op, sort_keys=True) + "\n")
        self.ops_file.flush()

    # ---- drawing operations ---------------------------------------------------------------

    def fp_links(self, b, ether_only=True):
        return {n: l for n, l in self.fps[b].show().items()
                if not ether_only or l["type"] == "1"}

    def draw(self):
        """One operation for the current state."""
        r = self.rng
        down = [d for d in self.daemons.values() if not d.up]
        stopped = [d for d in self.daemons.values() if d.stopped]
        up = [d for d in self.daemons.values() if d.up and not d.stopped]
        if down and r.random() < 0.3:
            return {"op": "start", "who": r.choice(down).key, "fast": r.random() < 0.5}
        if stopped and r.random() < 0.4:
            return {"op": "cont", "who": r.choice(stopped).key}
        pick = r.random()
        if pick < 0.55:
            return self.draw_fp()
        if pick < 0.75:
            return self.draw_operator()
        if pick < 0.87 and up:
            d = r.choice(up)
            if d is self.server and r.random() < 0.5:
                d = r.choice(up)  # the server goes less often than a client
            return {"op": "kill", "who": d.key, "sig": r.choice(["KILL", "INT"])}
        if up:
            return self.draw_fault(up)
        return self.draw_fp()

    def draw_fp(self):
        r = self.rng
        b = r.choice(sorted(self.fps))
        links = self.fp_links(b, ether_only=False)
        names = sorted(n for n in links if n != "lo")
        absent = [n for n in self.kinds(b) if n not in links]
        what = r.choice(["add", "del", "carrier", "carrier", "admin", "mtu", "mac", "rename"])
        if what == "add" or not names:
            if not absent:
                return {"op": "fp_carrier", "blade": b, "name": r.choice(names), "on": True}
            name = r.choice(absent)
            return {"op": "fp_add", "blade": b, "name": name, "opts": self.link_options(name)}
        name = r.choice(names)
        if what == "del":
            return {"op": "fp_del", "blade": b, "name": name}
        if what == "carrier":
            return {"op": "fp_carrier", "blade": b, "name": name, "on": r.random() < 0.5}
        if what == "admin":
            return {"op": "fp_admin", "blade": b, "name": name, "up": r.random() < 0.6}
        if what == "mtu":
            return {"op": "fp_mtu", "blade": b, "name": name, "mtu": r.choice(MTUS)}
        if what == "mac":
            return {"op": "fp_mac", "blade": b, "name": name, "mac": self.random_mac()}
        # A rename gives a plain port a name of another kind, or a fresh plain one.
        fresh = f"e{b}{r.choice('defgh')}"
        new = r.choice(absent + [fresh]) if absent else fresh
        if new in links:
            return {"op": "fp_carrier", "blade": b, "name": name, "on": True}
        return {"op": "fp_rename", "blade": b, "name": name, "new": new}

    def random_mac(self):
        return "02:" + ":".join(f"{self.rng.randrange(256):02x}" for _ in range(5))

    def draw_operator(self):
        r = self.rng
        ports = sorted(n for n, l in self.cp.show().items() if n not in self.cp_own)
        if not ports:
            return self.draw_fp()
        name = r.choice(ports)
        what = r.choice(["admin", "admin", "mtu", "mac"])
        if what == "admin":
            return {"op": "cp_admin", "name": name, "up": r.random() < 0.6}
        if what == "mtu":
            return {"op": "cp_mtu", "name": name, "mtu": r.choice(MTUS)}
        return {"op": "cp_mac", "name": name, "mac": self.random_mac()}

    def draw_fault(self, up):
        r = self.rng
        what = r.choice(["overflow", "overflow", "zelvo", "request", "stall", "race"])
        if what == "overflow":
            d = r.choice(up)
            return {"op": "overflow", "who": d.key}
        if what == "zelvo":
            return {"op": "fault_zelvo", "errno": r.choice(["ENOMEM", "ENOSPC", "EIO"])}
        if what == "request":
            target = r.choice(["cp"] + sorted(self.fps))
            return {"op": "fault_request", "blade": target, "errno": r.choice(["EIO", "EBUSY"])}
        clients = [d for d in up if d is not self.server]
        if not clients:
            return {"op": "overflow", "who": r.choice(up).key}
        if what == "race":
            return {"op": "reexec_race", "who": r.choice(clients).key}
        return {"op": "stop", "who": r.choice(clients).key}

    def end_of_burst(self):
        """What a burst leaves behind is undone before the system is expected to settle: the
        faults are cleared and the stalled clients go on."""
        ops = []
        for kind, target in sorted(self.faults, key=str):
            ops.append({"op": "fault_clear", "kind": kind, "blade": target})
        for d in self.daemons.values():
            if d.stopped:
                ops.append({"op": "cont", "who": d.key})
        # A server or client down for a long time makes the run say little: bring it back.
        now = time.monotonic()
        for d in self.daemons.values():
            if not d.up and (d is self.server or now - (d.gone_at or now) > 3 * GRACE):
                ops.append({"op": "start", "who": d.key, "fast": self.rng.random() < 0.5})
        return ops

    # ---- playing operations ---------------------------------------------------------------

    def play(self, op):
        self.record(op)
        self.played += 1
        self.counts[op["op"]] += 1
        try:
            getattr(self, "op_" + op["op"])(op)
        except Violation as e:
            if str(e).startswith("chaos:"):
                raise
            raise Violation(self.report({"op " + op["op"]: [(json.dumps(op), "", str(e))]}))

    def blade_of(self, op):
        return self.cp if op["blade"] == "cp" else self.fps[op["blade"]]

    def forget_operator(self, name):
        self.operator.pop(name, None)

    def op_fp_add(self, op):
        r = self.fps[op["blade"]].run("link", "add", op["name"], *op["opts"])
        if r.returncode == 0:
            self.forget_operator(op["name"])
            self.reported(op["blade"], op["name"])

    def op_fp_del(self, op):
        if matches(op["name"], ["bp*"]):
            self.unconfirm([op["blade"]])  # the client drops its connection
        self.fps[op["blade"]].run("link", "del", op["name"])
        self.forget_operator(op["name"])
        self.reported(op["blade"], op["name"])

    def fp_set(self, op, *words):
        """`link set` of a fast-path link; the kernel reports only a real change."""
        fp, name = self.fps[op["blade"]], op["name"]
        watched = name in self.unmarked.get(op["blade"], set())
        before = fp.show().get(name) if watched else None
        fp.run("link", "set", name, *words)
        if watched and (words[0] == "mac" or fp.show().get(name) != before):
            self.reported(op["blade"], name)

    def op_fp_carrier(self, op):
        self.fp_set(op, "carrier", "on" if op["on"] else "off")

    def op_fp_admin(self, op):
        self.fp_set(op, "up" if op["up"] else "down")
        self.operator.get(op["name"], {}).pop("up", None)

    def op_fp_mtu(self, op):
        self.fp_set(op, "mtu", op["mtu"])
        self.operator.get(op["name"], {}).pop("mtu", None)

    def op_fp_mac(self, op):
        self.fp_set(op, "mac", op["mac"])
        self.operator.get(op["name"], {}).pop("mac", None)

    def op_fp_rename(self, op):
        fp = self.fps[op["blade"]]
        link = fp.show().get(op["name"])
        if link is None:
            return
        nl = NlSock(fp)
        try:
            nl.talk(RTM_SETLINK, ifinfomsg(index=link["index"]) +
                    rtattr(IFLA_IFNAME, op["new"].encode() + b"\0"))
        finally:
            nl.close()
        self.forget_operator(op["name"])
        self.forget_operator(op["new"])
        if {op["name"], op["new"]} & self.unmarked.get(op["blade"], set()) and \
                fp.show().get(op["new"], {}).get("index") == link["index"]:
            self.reported(op["blade"], op["name"], op["new"])

    @staticmethod
    def setting(link, attr):
        if attr == "up":
            return bool(int(link["flags"], 16) & IFF_UP)
        return link[attr].lower() if attr == "mac" else link[attr]

    def operator_change(self, op, attr, words, value):
        """An operator's change that changes nothing (the zelvo port has that setting
        already) reaches no one: the kernel reports only real changes."""
        before = self.cp.show().get(op["name"])
        if before is None or self.setting(before, attr) == value:
            self.cp.run("link", "set", op["name"], *words)
        elif self.cp.run("link", "set", op["name"], *words).returncode == 0:
            self.operator.setdefault(op["name"], {})[attr] = value

    def op_cp_admin(self, op):
        self.operator_change(op, "up", ["up" if op["up"] else "down"], op["up"])

    def op_cp_mtu(self, op):
        self.operator_change(op, "mtu", ["mtu", op["mtu"]], str(op["mtu"]))

    def op_cp_mac(self, op):
        self.operator_change(op, "mac", ["mac", op["mac"]], op["mac"])

    def env_for(self, d):
        if not d.fast:
            return {}
        env = {"LD_PRELOAD": FASTCLOCK}
        if sanitized():  # the preloaded shim comes before the sanitizer's runtime
            env["ASAN_OPTIONS"] = self.rig.sanitizer_env()["ASAN_OPTIONS"] + \
                ":verify_asan_link_order=0"
        return env

    def op_start(self, op):
        d = self.daemons[op["who"]]
        if d.up:
            return
        d.fast = op["fast"]
        before = time.monotonic()
        log_seen = len(d.node.log()) if d.node is not None else 0
        if d.node is None:
            d.node = self.rig.node(d.blade, d.conf, env=self.env_for(d),
                                   console_timeout=CONSOLE_TIMEOUT)
        else:
            d.node.extra_env = self.env_for(d)
            d.node.start()
        if d.fast and "cannot be preloaded" in d.node.log()[log_seen:]:
            raise RuntimeError(f"{d.key}: the fast clock {FASTCLOCK} was not preloaded")
        d.up, d.stopped, d.gone_at = True, False, None
        self.restarted(d, before)
        if d is not self.server:
            self.departed.pop(d.blade_id, None)

    def restarted(self, d, earliest):
        """A new image of the daemon (a start, or a re-execution, that began no earlier than
        `earliest`): its connections are new, and a new server counts the grace of what it
        finds from its own start. Its client (or every client, for a server) reads all its
        links again at its new connection, and marks the ones left unmarked."""
        d.started_at = time.monotonic()
        d.born = (earliest, d.started_at)
        blades = None if d is self.server else [d.blade_id]
        self.unconfirm(blades)
        for b in list(self.unmarked):
            if (blades is None or b in blades) and ("request", b) not in self.faults:
                del self.unmarked[b]
        if d is self.server:
            self.server_started = d.started_at

    def went(self, d, since):
        """Bookkeeping of a daemon that is gone on purpose, told to go at `since` (it went
        then or later: the server may see it go before the checker sees it end)."""
        d.up, d.stopped = False, False
        d.gone_at = since
        if d is not self.server:
            held = self.peer_ports.get(d.blade_id, set()) if d.confirmed and self.server.up \
                else set()
            # The fast-path ports not running now had their carrier reported off by the
            # client, which the server may apply late on a loaded machine.
            running = {n for n, l in self.fp_links(d.blade_id).items()
                       if int(l["flags"], 16) & IFF_RUNNING}
            self.departed[d.blade_id] = (d.gone_at, held, running)
            self.forget_fpib([d.blade_id])
        else:
            self.unconfirm()

    def op_kill(self, op):
        d = self.daemons[op["who"]]
        if not d.up or d.stopped:
            return
        sig = signal.SIGKILL if op["sig"] == "KILL" else signal.SIGINT
        since = time.monotonic()
        d.node.proc.send_signal(sig)
        status = d.node.proc.wait(timeout=WAIT_LIMIT)
        if sig == signal.SIGINT and status != 0:
            raise Violation(f"{d.key} ended by SIGINT with status {status}\n" +
                            d.node.log()[-3000:])
        self.went(d, since)

    def op_overflow(self, op):
        """A receive overflow of the daemon's link monitor: a daemon whose image is younger
        than a minute (a second with the fast clock, which runs 60 times fast) ends with
        status 1, an older one re-executes itself and keeps its pid. A loaded machine delays
        both the image's start and its reading of the fault, so its age at that reading is
        known between two bounds; where they straddle the minute, either end is right."""
        d = self.daemons[op["who"]]
        if not d.up or d.stopped:
            return
        minute = 1.0 if d.fast else 60.0
        log = d.node.log()
        starts, losses = log.count(" starting\n"), log.count(LOST)
        since = time.monotonic()
        d.blade.ctl("fault", "enobufs")
        # The fault shows at the monitor's next receive, which a notification brings.
        if d is self.server:
            self.cp.run("link", "add", "wake0", "bladeinfo", "1,1")
            self.cp.run("link", "del", "wake0")
        else:
            self.fps[d.blade_id].run("link", "add", "wake0", "type", "loopback", "mac", "none")
            self.fps[d.blade_id].run("link", "del", "wake0")
        if not self.wait_daemon(d, lambda: d.node.log().count(LOST) > losses):
            raise Violation(f"{d.key} did not read the overflow (status {d.node.proc.poll()})"
                            "\n" + d.node.log()[-3000:])
        # It decided between the fault and the first sign of its decision.
        reexecuted = self.wait_daemon(d, lambda: d.node.log().count(" starting\n") > starts)
        youngest, oldest = since - d.born[1], time.monotonic() - d.born[0]
        # The image's age counts whole seconds of its clock.
        must_end, must_stay = oldest < minute * 59 / 60, youngest > minute * 61 / 60
        back = reexecuted and self.wait_daemon(
            d, lambda: d.node.cli_run("show", "daemon", "pid").returncode == 0)
        status = d.node.proc.poll()
        age = f"{youngest:.1f} to {oldest:.1f} s old"
        if status is None:
            if not back:
                raise Violation(f"{d.key} neither ended nor came back after an overflow\n" +
                                d.node.log()[-3000:])
            if must_end:
                raise Violation(f"{d.key} (fast clock {d.fast}, {age}) kept running after an "
                                "overflow\n" + d.node.log()[-3000:])
            self.restarted(d, since)
            return
        if status != 1 or must_stay:
            raise Violation(f"{d.key} (fast clock {d.fast}, {age}) ended with status {status} "
                            "after an overflow\n" + d.node.log()[-3000:])
        self.went(d, since)

    @staticmethod
    def wait_daemon(d, done):
        """Waits for done() while the daemon runs: true once it holds, false if the daemon
        ended first or it took longer than any loaded machine explains."""
        deadline = time.monotonic() + WAIT_LIMIT
        while not done():
            if d.node.proc.poll() is not None or time.monotonic() > deadline:
                return done()
            time.sleep(0.05)
        return True

    def op_reexec_race(self, op):
        """A client re-executes itself while the server, stalled, still holds its old
        connection: the server finds the old connection's end and the new connection's
        creates waiting together."""
        d = self.daemons[op["who"]]
        if not d.up or d.stopped or not self.server.up or self.server.stopped:
            return
        connections = d.node.log().count("connection success")
        self.server.node.proc.send_signal(signal.SIGSTOP)
        try:
            self.op_overflow({"op": "overflow", "who": d.key})
            # The stalled server's kernel completes the new connection.
            if d.up:
                self.wait_daemon(d, lambda: d.node.log().count("connection success") >
                                 connections)
        finally:
            self.server.node.proc.send_signal(signal.SIGCONT)

    def unconfirm(self, blades=None):
        """A fault may have cost clients their connection since the last quiet point: what
        their peer lists held then says nothing of their departure."""
        for b, c in self.clients.items():
            if blades is None or b in blades:
                c.confirmed = False
        self.forget_fpib(blades)

    def forget_fpib(self, blades=None):
        """A peer lost, or perhaps lost, takes its fpib ports with it: a port created again
        starts from the fast path's settings, not from the operator's."""
        names = [n for n in self.operator if fpib(n)]
        links = self.cp.show() if names else {}
        for name in names:
            link = links.get(name)
            if link is None or blades is None or self.blade_of_link(link) in blades:
                self.operator.pop(name)

    def op_fault_zelvo(self, op):
        self.unconfirm()
        self.cp_faulted = True
        self.cp.ctl("fault", "add", op["errno"])
        self.faults[("add", "cp")] = op["errno"]

    def op_fault_request(self, op):
        self.unconfirm(None if op["blade"] == "cp" else [op["blade"]])
        self.cp_faulted = self.cp_faulted or op["blade"] == "cp"
        self.blade_of(op).ctl("fault", "request", op["errno"])
        self.faults[("request", op["blade"])] = op["errno"]

    def op_fault_clear(self, op):
        blade = self.cp if op["blade"] == "cp" else self.fps[op["blade"]]
        blade.ctl("fault", op["kind"], "none")
        self.faults.pop((op["kind"], op["blade"]), None)
        # The fault may have cost a peer until now: an operator's change of an fpib port made
        # meanwhile may have gone with it (a client that cannot apply an update drops its
        # connection, and its fpib ports are created again from the fast path's settings).
        self.unconfirm(None if op["blade"] == "cp" else [op["blade"]])
        if op["kind"] == "request" and op["blade"] != "cp":
            # A client marks an infrastructure link INFRA and ends that report there: the
            # link is advertised at its next report, the one the kernel sends for the new
            # mark. A mark refused by the fault leaves the link unadvertised until something
            # else reports it (a change of the link, or a new connection's reading of all).
            self.unmarked[op["blade"]] = {
                n for n, l in self.fp_links(op["blade"]).items()
                if matches(n, ["ib*"]) and not int(l["xflags"], 16) & INFRA}

    def reported(self, b, *names):
        """A change of these links of blade b reaches its client as a report of each."""
        if ("request", b) not in self.faults:
            self.unmarked.get(b, set()).difference_update(names)

    def op_stop(self, op):
        d = self.daemons[op["who"]]
        if d.up and not d.stopped:
            d.node.proc.send_signal(signal.SIGSTOP)
            d.stopped = True

    def op_cont(self, op):
        d = self.daemons[op["who"]]
        if d.stopped:
            d.node.proc.send_signal(signal.SIGCONT)
            d.stopped = False

    def op_check(self, op):
        self.check()

    def op_note(self, op):
        pass

    # ---- the state after a burst ----------------------------------------------------------

    def snapshot(self):
        s = {"time": time.monotonic(), "cp": self.cp.show(),
             "fp": {b: fp.show() for b, fp in self.fps.items()},
             "zelvo": self.cp.ctl("zelvo").splitlines(),
             "requests": self.cp.ctl("requests", "stamped").splitlines(),
             "ports": None}
        if self.server.up and not self.server.stopped:
            r = self.server.node.cli_run("show", "daemon", "ports")
            s["ports_text"] = r.stdout if r.returncode == 0 else None
        return s

    def connected(self):
        """The clients that must be connected once the system is quiet: every one running,
        while the server runs."""
        if not self.server.up:
            return []
        return [b for b, d in self.clients.items() if d.up]

    def zelvos(self, s):
        """The control plane's zelvo ports: {name: link}."""
        return {n: l for n, l in s["cp"].items() if n not in self.cp_own}

    @staticmethod
    def blade_of_link(link):
        info = link.get("bladeinfo", "none")
        return int(info.split(",")[0]) if info != "none" else None

    def advertised(self, s, b):
        """The links of fast-path blade b that its client advertises and the server takes:
        Ethernet, not ignored on either side, not named like a link of the control plane's
        own (the server refuses such a port, and only that port), and not an infrastructure
        link whose marking a fault refused."""
        unmarked = self.unmarked.get(b, set())
        return {n: l for n, l in s["fp"][b].items()
                if l["type"] == "1" and l["kind"] == "none" and not client_ignored(n) and
                not server_ignored(n) and n not in self.cp_own and
                not (n in unmarked and not int(l["xflags"], 16) & INFRA)}

    # Each invariant returns a list of (what, expected, actual); empty when it holds.

    def inv_daemons_alive(self, s):
        """A daemon ends only when it is told to (a signal of the checker's, or an overflow
        within a minute of its start); a sanitizer report is a fault whatever the daemon did
        next."""
        out = []
        for d in self.daemons.values():
            if d.up and not d.node.alive():
                out.append((f"daemon {d.key}", "alive",
                            f"ended ({d.node.proc.poll()})\n" + d.node.log()[-3000:]))
        for name, text in self.rig.sanitizer_reports().items():
            out.append((f"sanitizer report {name}", "none", text[:4000]))
        return out

    def inv_cp_own_links_untouched(self, s):
        """The server records the control plane's own links but only ever writes to the zelvo
        ports it created or took over: the own links keep flags, MTU, address, xflags and
        blade information, and no write request names them."""
        out = []
        for name, link in self.cp_own.items():
            now = s["cp"].get(name)
            if now != link:
                out.append((f"own link {name}", link, now))
        indices = {str(l["index"]) for l in self.cp_own.values()}
        for line in s["requests"]:
            words = line.split()[1:]
            if not words:
                continue
            if words[0] in ("SIOCSIFFLAGS", "SETXFLAGS", "SETRUNNING") and \
                    words[1] in self.cp_own:
                out.append(("write to an own link", "none", line))
            if words[0] in ("SETLINK", "DELLINK") and words[1].split("=")[1] in indices:
                out.append(("write to an own link", "none", line))
        return out

    def inv_ports_mirrored(self, s):
        """Every Ethernet port of a connected client is created as a zelvo interface of the
        same name on the control plane, with the client's blade in its blade information,
        and the carrier flows from the fast path: the zelvo port runs when the fast-path port
        runs, as far as its own admin state lets it."""
        out = []
        for b in self.connected():
            for name, fl in self.advertised(s, b).items():
                cl = s["cp"].get(name)
                if cl is None:
                    out.append((f"zelvo port {name} of blade {b}", "present", "absent"))
                    continue
                if cl["bladeinfo"] != f"{b},{CP_BLADE}":
                    out.append((f"blade of {name}", f"{b},{CP_BLADE}", cl["bladeinfo"]))
                cflags, fflags = int(cl["flags"], 16), int(fl["flags"], 16)
                want = bool(fflags & IFF_RUNNING) and bool(cflags & IFF_UP)
                if bool(cflags & IFF_RUNNING) != want:
                    out.append((f"carrier of {name} (fast path {fl['flags']})",
                                "on" if want else "off", cl["flags"]))
        return out

    def inv_operator_changes_hold(self, s):
        """Admin state, MTU and address flow from the control plane to the fast path: the last
        operator change of a zelvo port, unless the fast path changed the same setting after
        it, holds on both blades once the owning client is connected. Pinned ports stay up on
        the side that pins them."""
        out = []
        connected = set(self.connected())
        for name, changes in self.operator.items():
            cl = s["cp"].get(name)
            if cl is None:
                continue
            b = self.blade_of_link(cl)
            fl = s["fp"].get(b, {}).get(name)
            if b not in connected or fl is None or name not in self.advertised(s, b):
                continue
            for attr, value in changes.items():
                for side, link in (("fast path", fl), ("control plane", cl)):
                    want = value
                    if attr == "up":
                        pinned = pinned_up_fp if side == "fast path" else pinned_up_cp
                        want = True if pinned(name) else value
                    got = self.setting(link, attr)
                    if got != want:
                        out.append((f"{attr} of {name} on the {side}", want, got))
        return out

    def inv_markings(self, s):
        """A zelvo port carries ZELVO_LOCAL|ZELVO_PORT and a fast-path blade; the server's
        configuration marks it (fp_xmit: FP_OUTPUT, infrastructure: INFRA and up); names that
        either side ignores never get one."""
        out = []
        for name, l in self.zelvos(s).items():
            x = int(l["xflags"], 16)
            want = ZELVO_LOCAL | ZELVO_PORT
            want |= FP_OUTPUT if matches(name, ["x*"]) else 0
            want |= INFRA if matches(name, ["ib*"]) else 0
            if x & want != want:
                out.append((f"xflags of {name}", f"0x{want:04x} set", l["xflags"]))
            if client_ignored(name) or server_ignored(name):
                out.append((f"ignored {name}", "absent", "present"))
            if pinned_up_cp(name) and not int(l["flags"], 16) & IFF_UP:
                out.append((f"infrastructure {name}", "up", l["flags"]))
            if self.blade_of_link(l) in (None, CP_BLADE):
                out.append((f"blade of {name}", "a fast-path blade", l["bladeinfo"]))
        return out

    def inv_zelvo_ports_stay(self, s):
        """A zelvo port outlives its client and its server (graceful restart): the only ones
        ever deleted are fpib ports, and a port that exists is never created again, since a
        returning client binds the existing interface."""
        out = []
        for line in s["zelvo"]:
            words = line.split()
            if len(words) < 3 or words[-1] != "0" or fpib(words[1]):
                continue
            if words[0] == "del":
                out.append((f"zelvo port {words[1]}", "kept", line))
            elif words[0] == "add" and words[1] in self.cp_names_before:
                out.append((f"zelvo port {words[1]}", "bound again", line))
        for name in self.cp_names_before - set(s["cp"]):
            if not fpib(name):
                out.append((f"zelvo port {name}", "present", "absent"))
        return out

    def inv_fpib_gone(self, s):
        """The fpib ports of a client that left while the server held it as a peer are deleted
        at once, not kept under grace (the ones in its peer list at the last quiet point:
        a port its blade deleted meanwhile went to the local list at a reconnection)."""
        out = []
        for b, (when, held, _) in self.departed.items():
            if self.server.up and self.server_started < when:
                for name in held:
                    if fpib(name) and name in s["cp"]:
                        out.append((f"fpib port {name} of the gone client {b}", "deleted",
                                    "present"))
        return out

    def inv_grace(self, s):
        """The ports of a gone client keep their carrier for the grace time (counted from its
        departure, or from the server's start for ports a new server found) and lose it once
        the grace has run out."""
        out = []
        if not self.server.up:
            return out
        for b, (when, held, running) in self.departed.items():
            # A new server's grace starts after it was launched and before its console
            # answered: the earliest bound for a carrier kept, the latest for one lost.
            start = max(when, self.server.born[0])
            end = max(when, self.server_started) + GRACE
            ports = {n for n, l in self.zelvos(s).items() if self.blade_of_link(l) == b}
            # The grace of the ports the client held starts at its departure; the others'
            # started earlier, when their link left the blade or a new server found them.
            for line in s["requests"]:
                words = line.split()
                if len(words) == 4 and words[1] == "SETRUNNING" and words[2] in held and \
                        words[2] in running and int(words[3], 16) & IFF_RUNNING == 0:
                    # The grace runs out on its last tick, a second early at most; the
                    # departure counts from the signal, and the server may apply the
                    # client's last reports a moment after (those of ports that were
                    # running are reports of a carrier on).
                    t = float(words[0])
                    if start + 1.0 < t < start + GRACE - 1.5:
                        out.append((f"carrier of {words[2]}", "kept under grace",
                                    f"switched off {t - start:.1f} s after the client went"))
            if s["time"] > end + 3.0:
                for name in ports:
                    if int(s["cp"][name]["flags"], 16) & IFF_RUNNING:
                        out.append((f"carrier of {name} past grace", "off",
                                    s["cp"][name]["flags"]))
        return out

    def inv_show_ports_agrees(self, s):
        """The server's `show daemon ports` is its record list: one record per link of the
        control plane that it does not ignore, each in one list only, the ports of one blade
        in one peer list, one peer per connected client, and the admin state and carrier of
        each record those of its link."""
        out = []
        if not self.server.up or self.server.stopped:
            return out
        text = s.get("ports_text")
        if text is None:
            return [("show daemon ports", "an answer", "none")]
        try:
            ports = Ports(text)
        except AssertionError as e:
            return [("show daemon ports", "each port once", str(e))]
        records = set(ports.remote()) | set(ports.local)
        links = {n for n in s["cp"] if n != "mgmt0"}
        if records != links:
            out.append(("records against links", sorted(links), sorted(records)))
        owners, empty = [], 0
        for peer in ports.peers:
            blades = {self.blade_of_link(s["cp"][n]) for n in peer if n in s["cp"]}
            if not peer:
                empty += 1  # a client all of whose ports the server ignores
            elif len(blades) != 1:
                out.append(("blades of one peer's ports", "one",
                            f"{blades}: {sorted(peer)} in\n{text}"))
            owners += sorted(blades)
            # A connected client holds every port it advertises, bound back after a return.
            for b in blades & set(self.connected()):
                missing = set(self.advertised(s, b)) - set(peer)
                if missing:
                    out.append((f"peer list of blade {b}", "its advertised ports",
                                f"without {sorted(missing)}"))
        if sorted(owners) != sorted(set(owners)):
            out.append(("peers per blade", "one", owners))
        # A client's peer list keeps the ports its blade deleted until it reconnects: a
        # connected client may have one with nothing to advertise.
        want = sorted(b for b in self.connected() if self.advertised(s, b))
        if not set(want) <= set(owners) <= set(self.connected()):
            out.append(("blades with a peer", f"{want}, or more of {self.connected()}",
                        sorted(owners)))
        if empty > len(self.connected()) - len(want):
            out.append(("peers without ports", len(self.connected()) - len(want), empty))
        for name, rec in {**ports.remote(), **ports.local}.items():
            link = s["cp"].get(name)
            if link is None:
                continue
            # A record keeps the carrier its client reported; the link runs only when up.
            lflags = int(link["flags"], 16)
            mask = IFF_UP | IFF_RUNNING if lflags & IFF_UP else IFF_UP
            if rec["flags"] & mask != lflags & mask:
                out.append((f"flags of record {name}", link["flags"], f"{rec['flags']:04x}"))
        return out

    def inv_no_refusal(self, s):
        """Each blade's port names are its own, so the server never has a reason to refuse a
        create as another peer's: a refusal can only come from a stale connection of the
        same client (one that re-executed itself, say) that the server has not yet seen go,
        and it would cost that client a reconnection."""
        if self.server.node is None:
            return []
        log = self.server.node.log()[self.server_log_seen:]
        return [("create refused", "none", line) for line in log.splitlines()
                if "already advertised by another peer" in line]

    def inv_no_needless_drop(self, s):
        """The server drops a peer when it cannot apply what the peer sent; with the control
        plane's kernel working (no zelvo or request fault since the last quiet point) a
        correct client never gives it cause. A dropped peer costs its blade a reconnection
        and puts every port of the blade under grace."""
        if self.server.node is None or self.cp_faulted:
            return []
        log = [l for l in self.server.node.log()[self.server_log_seen:].splitlines() if l]
        out = []
        for i, line in enumerate(log):
            before = log[max(0, i - 16):i]
            # A client that went away while the server wrote to it is no fault of either.
            if line.endswith("drop peer") and not any(
                    "write_buffer: write:" in l for l in before):
                out.append(("peer dropped", "none", "\n".join(before[-6:] + [line])))
        return out

    INVARIANTS = ["inv_daemons_alive", "inv_cp_own_links_untouched", "inv_ports_mirrored",
                  "inv_operator_changes_hold", "inv_markings", "inv_zelvo_ports_stay",
                  "inv_fpib_gone", "inv_grace", "inv_show_ports_agrees", "inv_no_refusal",
                  "inv_no_needless_drop"]

    def violations(self, s):
        return {name: v for name in self.INVARIANTS if (v := getattr(self, name)(s))}

    def check(self):
        """Waits for the system to go quiet (every invariant holding), then starts the next
        burst from this state. It fails once the broken invariants have stayed the same for
        the quiet timeout: a loaded machine slows the daemons' progress, and each step of it
        (a port created, a peer connected) changes what is broken. A system that keeps
        changing without settling fails at four times that."""
        now = time.monotonic()
        deadline, cap, last = now + self.quiet_timeout, now + 4 * self.quiet_timeout, None
        while True:
            s = self.snapshot()
            bad = self.violations(s)
            if not bad:
                break
            now = time.monotonic()
            if "inv_daemons_alive" in bad or now > deadline or now > cap:
                raise Violation(self.report(bad))
            if bad != last:
                deadline, last = now + self.quiet_timeout, bad
            time.sleep(0.25)
        self.cp.ctl("zelvo", "clear")
        self.cp.ctl("requests", "clear")
        self.cp_names_before = set(self.zelvos(s))
        self.server_log_seen = len(self.server.node.log())
        self.cp_faulted = False
        for b in self.connected():
            self.clients[b].confirmed = True
        self.peer_ports = {}
        if s.get("ports_text"):
            for peer in Ports(s["ports_text"]).peers:
                for name in peer:
                    b = self.blade_of_link(s["cp"].get(name, {}))
                    self.peer_ports.setdefault(b, set()).add(name)

    def report(self, bad):
        lines = [f"chaos: seed {self.seed}, {self.played} operations, replay with",
                 f"  KORVID_CHAOS_SEED={self.seed} KORVID_CHAOS_REPLAY={self.out}",
                 "invariants broken (expected / actual):"]
        for name, items in bad.items():
            lines.append(f"- {name}:")
            for what, want, got in items[:20]:
                lines.append(f"    {what}:\n      - {want}\n      + {got}")
        return "\n".join(lines)

    # ---- a whole run ----------------------------------------------------------------------

    def run(self, ops, replay=None):
        """Plays `ops` drawn operations in bursts (or the replay list), checking after each."""
        if replay is not None:
            self.setup(replay[0])
            for op in replay[1:]:
                self.play(op)
            return
        self.setup(self.draw_setup())
        for key in ["s"] + [d.key for d in self.clients.values()]:
            self.play({"op": "start", "who": key, "fast": self.rng.random() < 0.5})
        self.play({"op": "check"})
        while self.played < ops:
            for _ in range(self.rng.randint(3, 12)):
                self.play(self.draw())
            for op in self.end_of_burst():
                self.play(op)
            self.play({"op": "check"})

    # What the daemons said about the faults, for the run's summary.
    LOG_FACTS = {"re-executions": "we lost netlink synchronization",
                 "exits within a minute": "was restarted too recently",
                 "peers dropped": "drop peer",
                 "refused as another peer's": "already advertised by another peer",
                 "zelvo creates failed": "cannot create interface",
                 "graceful binds": "(graceful restart mode). Bind it to peer"}

    def summary(self):
        logs = "".join(d.node.log() for d in self.daemons.values() if d.node)
        facts = {k: logs.count(v) for k, v in self.LOG_FACTS.items()}
        facts["re-executions"] -= facts["exits within a minute"]
        ops = ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items()))
        said = ", ".join(f"{k} {v}" for k, v in facts.items())
        return (f"chaos: seed {self.seed}: {self.played} operations on {self.nblades} fast-path "
                f"blades ({ops}); daemons: {said}")

    def keep_logs(self):
        """Copies the daemons' logs beside the run's operations (FILE.ops: FILE.logs/KEY.log):
        the test's own directory goes away with later runs of pytest."""
        path = self.out[:-len(".ops")] + ".logs"
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        for d in getattr(self, "daemons", {}).values():
            if d.node is not None:
                shutil.copy(d.node.log_path, os.path.join(path, d.key + ".log"))
        print(f"chaos: the daemons' logs are in {path}", flush=True)

    def close(self):
        self.ops_file.close()
        self.rig.close()


def load_replay(path):
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]
