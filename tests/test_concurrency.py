"""Several Python threads run the operators while another switches the tier
and the decode variant: every result must equal the single-threaded one, bit
for bit, among tiers that promise identical products."""
import threading

import numpy as np
import pytest
import torch

from conftest import AVAILABLE, C, using
from reference import random_packed
from test_moe import make_layer, make_routing

VECTOR_TIERS = [t for t in AVAILABLE if t != "scalar"]
VARIANTS = ["auto", "arith", "lut"]


def jobs():
    """name -> call; each allocates its own result."""
    rng = np.random.default_rng(42)
    m, k = 320, 2112
    p2 = torch.from_numpy(random_packed(rng, m, k, 2))
    p1 = torch.from_numpy(random_packed(rng, m, k, 1))
    X = torch.from_numpy(rng.standard_normal((8, k)).astype(np.float32))
    sv, su = torch.ones(k), -torch.ones(m)
    meta_n = torch.tensor([[0, 2048, 11, 0], [2048, 64, 6, 0]], dtype=torch.int32)
    meta_m = torch.tensor([[0, 256, 8, 0], [256, 64, 6, 0]], dtype=torch.int32)
    layer = make_layer(7, 4, 128, 64)
    x, ids, wts = make_routing(7, 12, 128, 2, 4)
    return {
        "moe": lambda: C.tesk_fused_moe_trellis_3inst_cpu(x, ids, wts, activation_type=1, **layer),
        "moe-one-token": lambda: C.tesk_fused_moe_trellis_3inst_cpu(
            x[:1], ids[:1], wts[:1], activation_type=0, **layer),
        "matvec": lambda: C.tesk_decode_matvec_trellis_3inst_cpu(X[0], p2, m, k, 0.5),
        "matmul": lambda: C.tesk_decode_matmul_trellis_3inst_cpu(X, p2, m, k, 0.5),
        "decompress": lambda: C.tesk_decompress_trellis_3inst_cpu(p2, m, k),
        "fused-rvq2": lambda: C.tesk_fused_linear_trellis_3inst_rvq2_cpu(
            X[:3], sv, su, p2, p1, meta_n, meta_m, 0.5, 0.25, k, m, k, m),
        "fused-dense": lambda: C.tesk_fused_linear_trellis_3inst_cpu(
            X.repeat(2, 1), sv, su, p2, meta_n, meta_m, 0.5, k, m, k, m),
    }


def run_concurrently(tiers, rounds=6, workers=3):
    calls = jobs()
    with using(tiers[0]):
        expected = {name: fn() for name, fn in calls.items()}
    stop = threading.Event()
    failures = []

    def switcher():
        i = 0
        while not stop.is_set():
            C.tesk_cpu_set_isa(tiers[i % len(tiers)])
            C.tesk_cpu_set_decode_variant(VARIANTS[i % len(VARIANTS)])
            i += 1

    def worker():
        for _ in range(rounds):
            for name, fn in calls.items():
                got = fn()
                if not torch.equal(got, expected[name]):
                    failures.append(name)

    previous = C.tesk_cpu_active_isa()
    torch.set_num_threads(2)
    switch = threading.Thread(target=switcher)
    threads = [threading.Thread(target=worker) for _ in range(workers)]
    try:
        switch.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        stop.set()
        switch.join()
        C.tesk_cpu_set_isa(previous)
        C.tesk_cpu_set_decode_variant("auto")
    assert not failures, f"results changed under concurrent use: {sorted(set(failures))}"


@pytest.mark.skipif(not VECTOR_TIERS, reason="no vector tier on this CPU")
def test_vector_tiers_under_concurrent_switching():
    run_concurrently(VECTOR_TIERS)


def test_scalar_tier_under_concurrent_variant_switching():
    run_concurrently(["scalar"])
