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

# Seeds that found a fault once, each kept with the fault it found.
REGRESSIONS = []

# About two minutes on two shared cores, in the plain and the sanitizer build alike.
CI_SEEDS = [1, 2, 3]
CI_OPS = int(os.environ.get("KORVID_CHAOS_OPS", "120"))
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
        raise
    finally:
        chaos.close()


def runs():
    """(seed, operations, replay list) of each run: the recorded one when a replay is asked
    for, else the regression seeds and CI's (or the soak's)."""
    if os.environ.get("KORVID_CHAOS_REPLAY"):
        return [(int(os.environ["KORVID_CHAOS_SEED"]), 0,
                 load_replay(os.environ["KORVID_CHAOS_REPLAY"]))]
    if SOAK:
        return [(s, SOAK_OPS, None) for s in SOAK_SEEDS]
    return [(s, CI_OPS, None) for s in REGRESSIONS + CI_SEEDS]


@pytest.mark.parametrize("seed, ops, replay", runs(),
                         ids=lambda v: str(v) if isinstance(v, int) else "")
def test_chaos(kit, seed, ops, replay):
    play(kit, seed, ops, replay)
