"""Seeded whole-system runs: daemons on simulated blades under random link changes, operator
changes, daemon kills and restarts, and kernel faults, with the operator's invariants checked
after every burst (chaos_rig). CI plays a fixed set of seeds; KORVID_SOAK=1 plays 10,000
operations and more; KORVID_CHAOS_SEED=S KORVID_CHAOS_REPLAY=FILE plays a recorded run again.
Each run's operations are written to the build directory's chaos/ folder."""

import os

import pytest

from chaos_rig import Chaos, load_replay
from conftest import BUILD_DIR
from robustness_rig import SOAK

OUT = os.path.join(BUILD_DIR, "chaos")

# Runs that found a fault once, cut down to the operations that show it, each named after the
# fault (its first line says the seed it came from).
CASES = os.path.join(os.path.dirname(__file__), "chaos_cases")
REGRESSIONS = sorted(os.path.join(CASES, f) for f in os.listdir(CASES) if f.endswith(".ops"))

# About two minutes on two shared cores, in the plain and the sanitizer build alike.
CI_SEEDS = [1, 2, 3]
CI_OPS = int(os.environ.get("KORVID_CHAOS_OPS", "100"))
# KORVID_CHAOS_SEEDS=FIRST-LAST picks the soak's seeds (to split a soak between processes).
SOAK_SEEDS = range(*(lambda a, b: (int(a), int(b) + 1))(
    *os.environ.get("KORVID_CHAOS_SEEDS", "100-111").split("-")))
SOAK_OPS = 900


def play(kit, seed, ops, replay=None):
    os.makedirs(OUT, exist_ok=True)
    chaos = Chaos(kit, seed, OUT, replaying=replay is not None)
    try:
        chaos.run(ops, replay)
        print(chaos.summary(), flush=True)
    except AssertionError as e:
        print(e, flush=True)  # at once, for a soak that goes on with the next seed
        chaos.keep_logs()
        raise
    except Exception:
        chaos.keep_logs()
        raise
    finally:
        chaos.close()


def runs():
    """(seed, operations, replay list) of each run: the recorded one when a replay is asked
    for, else the regression cases and CI's seeds (or the soak's)."""
    if os.environ.get("KORVID_CHAOS_REPLAY"):
        return [pytest.param(int(os.environ["KORVID_CHAOS_SEED"]), 0,
                             load_replay(os.environ["KORVID_CHAOS_REPLAY"]), id="replay")]
    if SOAK:
        return [pytest.param(s, SOAK_OPS, None, id=f"soak-{s}") for s in SOAK_SEEDS]
    cases = [pytest.param(load_replay(p)[0]["seed"], 0, load_replay(p),
                          id=os.path.basename(p)[:-4]) for p in REGRESSIONS]
    return cases + [pytest.param(s, CI_OPS, None, id=f"seed-{s}") for s in CI_SEEDS]


@pytest.mark.parametrize("seed, ops, replay", runs())
def test_chaos(kit, seed, ops, replay):
    play(kit, seed, ops, replay)
