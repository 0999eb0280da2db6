import collections
import contextlib
import os
import subprocess
import sys

import pytest
import torch

import tesk

C = tesk._C_cpu
TIER_NAMES = ("scalar", "avx2", "avx512", "avx512fp16")
VARIANTS = ("auto", "arith", "lut")
AVAILABLE = [t for t in TIER_NAMES if C.tesk_cpu_isa_available(t)]
MISSING = [t for t in TIER_NAMES if t not in AVAILABLE]
FUZZ_CALLS = collections.Counter()  # operator -> fuzzed calls, reported at the end


def pytest_report_header(config):
    lines = [f"tesk CPU tiers run: {', '.join(AVAILABLE)}"]
    if MISSING:
        lines.append(f"tesk CPU tiers skipped (CPU lacks them or not built): {', '.join(MISSING)}")
    return lines


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"tesk CPU tiers run: {', '.join(AVAILABLE)}; "
                                f"skipped: {', '.join(MISSING) or 'none'}")
    if FUZZ_CALLS:
        calls = ", ".join(f"{name} {n}" for name, n in sorted(FUZZ_CALLS.items()))
        terminalreporter.write_line(f"fuzzed calls: {calls}")


@contextlib.contextmanager
def using(tier, variant="auto"):
    """Run a block on one tier and decode variant, restoring the previous tier."""
    previous = C.tesk_cpu_active_isa()
    C.tesk_cpu_set_isa(tier)
    C.tesk_cpu_set_decode_variant(variant)
    try:
        yield
    finally:
        C.tesk_cpu_set_isa(previous)
        C.tesk_cpu_set_decode_variant("auto")


def run_with_env(script, name, value):
    """stdout of a fresh interpreter running script with the environment
    variable name set to value (removed when value is None)."""
    env = {k: v for k, v in os.environ.items() if k != name}
    if value is not None:
        env[name] = value
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                          check=True).stdout


@pytest.fixture(params=TIER_NAMES)
def tier(request):
    """Every tier in turn; a tier this CPU or build lacks is skipped, visibly."""
    if request.param not in AVAILABLE:
        pytest.skip(f"tier {request.param} unavailable on this CPU/build")
    return request.param


@pytest.fixture(params=TIER_NAMES[1:])
def vector_tier(request):
    """Every non-scalar tier in turn, skipped visibly where unavailable."""
    if request.param not in AVAILABLE:
        pytest.skip(f"tier {request.param} unavailable on this CPU/build")
    return request.param


@pytest.fixture(params=VARIANTS)
def variant(request):
    return request.param


@pytest.fixture(autouse=True)
def _restore_threads():
    n = torch.get_num_threads()
    yield
    torch.set_num_threads(n)
