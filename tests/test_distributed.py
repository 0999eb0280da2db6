"""Exact slicing of packed matrices, and sharded layers across real processes
(gloo over 127.0.0.1) against the single-process result."""

import subprocess
import sys

import numpy as np
import pytest
import torch

import dist_worker
from ranks import free_port, run_ranks
import reference as ref
from tesk.packing import slice_packed

pytestmark = pytest.mark.heavy  # whole models and process groups over the tested operators


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("rows,cols", [((0, 96), (0, 192)), ((32, 64), (64, 192)), ((64, 96), (128, 192)),
                                       (None, (64, 128)), ((32, 96), None)])
def test_slice_equals_slicing_the_decoded_matrix(R, rows, cols):
    m, k = 96, 192
    packed = torch.from_numpy(ref.random_packed(np.random.default_rng(R), m, k, R))
    dense = ref.decode_bits(packed.numpy(), m, k, R)
    (r0, r1), (c0, c1) = rows or (0, m), cols or (0, k)
    part = slice_packed(packed, m, k, rows, cols)
    assert part.shape == ((r1 - r0) // 16 * (c1 - c0) // 16, 16 * R)
    got = torch.ops.tesk.decompress(part, r1 - r0, c1 - c0, True).view(torch.int16).numpy().view(np.uint16)
    assert np.array_equal(got, dense[r0:r1, c0:c1])


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("rows,cols", [((0, 96), (0, 768)), ((32, 64), (256, 768)), (None, (512, 768)),
                                       ((64, 96), None)])
def test_slice_of_the_second_code_equals_slicing_its_decoded_matrix(R, rows, cols):
    m, k = 96, 768
    packed = torch.from_numpy(ref.random_packed(np.random.default_rng(R), m, k, R))
    dense = ref.bytesum_decode_f64(packed.numpy(), m, k, R)
    (r0, r1), (c0, c1) = rows or (0, m), cols or (0, k)
    part = slice_packed(packed, m, k, rows, cols, code="bytesum")
    got = torch.ops.tesk.decompress(part, r1 - r0, c1 - c0, True, code=1).double().numpy()
    assert np.array_equal(got, dense[r0:r1, c0:c1])
    with pytest.raises(ValueError, match=r"cols must be \(c0, c1\) .* multiples of 256; got \(0, 64\)"):
        slice_packed(packed, m, k, None, (0, 64), code="bytesum")


@pytest.mark.parametrize("args,message", [
    ((torch.zeros(32, 32, dtype=torch.int16), 64, 128, (16, 64), None), "rows must be (r0, r1)"),
    ((torch.zeros(32, 32, dtype=torch.int16), 64, 128, None, (0, 32)), "cols must be (c0, c1)"),
    ((torch.zeros(32, 32, dtype=torch.int16), 64, 128, None, (64, 64)), "cols must be (c0, c1)"),
    ((torch.zeros(32, 32, dtype=torch.int16), 64, 128, (0, 96), None), "rows must be (r0, r1)"),
    ((torch.zeros(31, 32, dtype=torch.int16), 64, 128, None, None), "is not an (m, k) = (64, 128)"),
    ((torch.zeros(24, 32, dtype=torch.int16), 64, 96, None, None), "is not an (m, k) = (64, 96)"),
    ((torch.zeros(32, 31, dtype=torch.int16), 64, 128, None, None), "packed must be a 2-D"),
])
def test_slice_refuses_what_is_not_whole_groups(args, message):
    with pytest.raises(ValueError) as e:
        slice_packed(*args)
    assert message in str(e.value)


@pytest.mark.parametrize("world", [2, 3])
def test_sharded_blocks_match_one_process(world):
    run_ranks(dist_worker.run, (world, free_port()), world)


def test_exit_rank_runs_exit_handlers_and_flushes_but_skips_shutdown():
    """A rank leaves with its status, its buffered output and its atexit
    handlers (multiprocessing's clean-up among them), and no object is
    finalized after that (a finalizer would print)."""
    script = ("import atexit, sys, tesk.distributed\n"
              "class Late:\n"
              "    def __del__(self): print('finalized')\n"
              "kept = Late()\n"
              "atexit.register(lambda: print('handler', end=' '))\n"
              "print('out', end=' '); print('err', end=' ', file=sys.stderr)\n"
              "tesk.distributed.exit_rank(3)\n")
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert (run.returncode, run.stdout, run.stderr) == (3, "out handler ", "err ")
