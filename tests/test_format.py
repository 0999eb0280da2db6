"""Decode table, packed layout and decompression against the numpy reference."""
import numpy as np
import pytest
import torch

from conftest import AVAILABLE, C, run_with_env, using
from reference import CODE_BITS, decode_bits, first_difference, random_packed


def decompress(packed, m, k, allow_r1=False):
    return C.tesk_decompress_trellis_3inst_cpu(torch.from_numpy(packed), m, k, allow_r1=allow_r1)


def test_decode_table_matches_the_code():
    lut = C.tesk_trellis_3inst_lut_cpu()
    assert lut.dtype == torch.float16 and lut.shape == (65536,)
    bits = lut.numpy().view(np.uint16)
    at = first_difference(bits, CODE_BITS)
    assert at is None, f"state {at}: table {bits[at]:#06x}, code {CODE_BITS[at]:#06x}"


def test_code_facts():
    values = CODE_BITS.view(np.float16).astype(np.float64)
    assert values.min() == -3.95703125 and values.max() == 3.97265625
    assert len(np.unique(CODE_BITS)) == 10598
    assert (CODE_BITS == 0).sum() == 9 and not (CODE_BITS == 0x8000).any()
    exponents = (CODE_BITS >> 10) & 0x1F
    assert not ((exponents == 0) & (CODE_BITS & 0x3FF != 0)).any(), "subnormal code value"
    assert not (exponents == 31).any(), "infinite or NaN code value"
    listed = {0: 0x3A25, 1: 0xBB5B, 2: 0x3B74, 0x7FFF: 0xBA96, 0x8000: 0xB7F8, 0xFFFF: 0xB110}
    for state, bits in listed.items():
        assert CODE_BITS[state] == bits, f"state {state:#06x}"


def test_decode_table_is_a_fresh_copy():
    first = C.tesk_trellis_3inst_lut_cpu()
    first.zero_()
    assert C.tesk_trellis_3inst_lut_cpu()[0].item() == 0.76806640625


SHAPES = [(32, 64), (64, 2112), (96, 4160), (288, 192)]


@pytest.mark.parametrize("R", [1, 2, 3, 4])
@pytest.mark.parametrize("m,k", SHAPES)
def test_decompress_matches_reference(tier, variant, m, k, R):
    seed = 1000 * R + m + k
    packed = random_packed(np.random.default_rng(seed), m, k, R)
    with using(tier, variant):
        W = decompress(packed, m, k, allow_r1=(R == 1))
    assert W.dtype == torch.float16 and W.shape == (m, k) and W.is_contiguous()
    got = W.numpy().view(np.uint16)
    ref = decode_bits(packed, m, k, R)
    at = first_difference(got, ref)
    assert at is None, (f"seed {seed}, shape ({m}, {k}), R {R}, tier {tier}, variant {variant}: "
                        f"first difference at {at}: {got[at]:#06x} != {ref[at]:#06x}")


def test_all_zero_words_give_value_of_state_zero(tier):
    with using(tier):
        W = decompress(np.zeros((8, 32), np.int16), 32, 64)
    assert (W.numpy().view(np.uint16) == 0x3A25).all()


def test_lane_31_continues_into_lane_0(tier):
    # R = 2, only word 0 set: state 0x8000 at lane 0 step 0; lane 31 reads the
    # set bit through its continuation, one step further at every step.
    packed = np.zeros((8, 32), np.uint16)
    packed[0, 0] = 0x8000
    with using(tier):
        W = decompress(packed.view(np.int16), 32, 64).numpy().view(np.uint16)
    expected = np.full((32, 64), CODE_BITS[0], np.uint16)
    expected[0, 0] = CODE_BITS[0x8000]
    # lane 31: r0 = 7, c0 = 6; steps 1..7 hold 0x0002, 0x0008, ... 0x2000.
    for j, (r, c) in enumerate([(7, 7), (15, 6), (15, 7), (7, 14), (7, 15), (15, 14), (15, 15)], 1):
        expected[r, c] = CODE_BITS[1 << (2 * j - 1)]
    at = first_difference(W, expected)
    assert at is None, f"tier {tier}: first difference at {at}"


def test_non_contiguous_packed_is_read_through_a_copy():
    packed = random_packed(np.random.default_rng(7), 32, 64, 2)
    t = torch.from_numpy(packed.T.copy()).t()  # same values, transposed storage
    before = t.clone()
    assert not t.is_contiguous()
    W = C.tesk_decompress_trellis_3inst_cpu(t, 32, 64)
    assert (W.numpy().view(np.uint16) == decode_bits(packed, 32, 64, 2)).all()
    assert torch.equal(t, before)


def packed_of(rows, cols, dtype=torch.int16, dims=2):
    shape = (rows, cols) if dims == 2 else (1, rows, cols)
    return torch.zeros(shape, dtype=dtype)


@pytest.mark.parametrize("packed,m,k,allow_r1,message", [
    (packed_of(8, 32, torch.float32), 0, 0, False, "trellis_packed must be int16"),
    (packed_of(8, 32, torch.int32), 32, 64, False, "trellis_packed must be int16"),
    (packed_of(8, 32, dims=3), 32, 64, False, "trellis_packed must be 2-D [(m/16)*(k/16), 16*R]"),
    (packed_of(8, 16), 32, 64, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 1"),
    (packed_of(8, 8), 32, 64, True, "trellis CPU kernel supports R (bits/weight) 1-4, got 0"),
    (packed_of(8, 80), 32, 64, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 5"),
    (packed_of(8, 96), 32, 64, False, "trellis CPU kernel supports R (bits/weight) 2-4, got 6"),
    (packed_of(8, 72), 32, 64, False, "trellis_packed columns must be a multiple of 16"),
    (packed_of(8, 32), 0, 64, False, "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (0, 64)"),
    (packed_of(8, 32), 48, 64, False, "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (48, 64)"),
    (packed_of(8, 32), 32, 96, False, "CPU trellis kernel needs m % 32 == 0 and k % 64 == 0, got (32, 96)"),
    (packed_of(9, 32), 32, 64, False, "trellis_packed rows 9 != (m/16)*(k/16)"),
    # (2^58)^2 tiles wrap to 0 in 64 bits: an empty tensor must not pass.
    (packed_of(0, 32), 2**62, 2**62, False, "trellis_packed rows 0 != (m/16)*(k/16)"),
])
def test_decompress_messages(packed, m, k, allow_r1, message):
    with pytest.raises(RuntimeError) as err:
        C.tesk_decompress_trellis_3inst_cpu(packed, m, k, allow_r1)
    assert message in str(err.value)


def test_r1_needs_allow_r1():
    packed = random_packed(np.random.default_rng(3), 32, 64, 1)
    W = decompress(packed, 32, 64, allow_r1=True)
    assert (W.numpy().view(np.uint16) == decode_bits(packed, 32, 64, 1)).all()


@pytest.mark.parametrize("m,k,ok", [(32, 64, True), (64, 4160, True), (32, 32, False), (16, 64, False),
                                    (-32, 64, False), (0, 0, False), (2**62, 2**62, True),
                                    (-2**63, 2**63 - 1, False)])
def test_kernel_supported(m, k, ok):
    assert C.tesk_trellis_cpu_kernel_supported(m, k) is ok


def test_decode_variant_names():
    for name in ("lut", "arith", "auto"):
        C.tesk_cpu_set_decode_variant(name)
    for bad in ("LUT", "", "lut\0x"):
        with pytest.raises(RuntimeError) as err:
            C.tesk_cpu_set_decode_variant(bad)
        # Exception texts are C strings: they end at an embedded NUL.
        want = f"unknown decode variant: {bad} (want auto|arith|lut)"
        assert str(err.value) == want.split("\0")[0]


def test_isa_names():
    assert C.tesk_cpu_isa_available("scalar")
    for name in ("auto", "", "AVX2", "sse", "scalar\0"):
        assert C.tesk_cpu_isa_available(name) is False
    with pytest.raises(RuntimeError) as err:
        C.tesk_cpu_set_isa("scalar\0x")
    assert str(err.value) == "unknown tesk CPU isa tier: scalar"
    before = C.tesk_cpu_active_isa()
    with pytest.raises(RuntimeError) as err:
        C.tesk_cpu_set_isa("AVX2")
    assert str(err.value) == "unknown tesk CPU isa tier: AVX2 (want scalar|avx2|avx512|avx512fp16|auto)"
    assert C.tesk_cpu_active_isa() == before
    with using("scalar"):
        assert C.tesk_cpu_active_isa() == "scalar"
    for name in ("avx2", "avx512", "avx512fp16"):
        if name not in AVAILABLE:
            with pytest.raises(RuntimeError) as err:
                C.tesk_cpu_set_isa(name)
            assert str(err.value) == f"tesk CPU isa tier unavailable: {name}"


def best_tier():
    for name in ("avx512fp16", "avx512", "avx2"):
        if name in AVAILABLE:
            return name
    return "scalar"


SELECT_SCRIPT = r"""
import torch, tesk
C = tesk._C_cpu
p = torch.zeros(8, 32, dtype=torch.int16)
def attempt(f):
    try:
        return f()
    except RuntimeError as e:
        return "error: " + str(e)
print(attempt(lambda: float(C.tesk_decompress_trellis_3inst_cpu(p, 32, 64)[0, 0])))
print(attempt(C.tesk_cpu_active_isa))
print(attempt(lambda: float(C.tesk_decompress_trellis_3inst_cpu(p, 32, 64)[0, 0])))
C.tesk_cpu_set_isa("scalar")
print(attempt(C.tesk_cpu_active_isa))
"""


@pytest.mark.parametrize("env,first_lines", [
    (None, ["0.76806640625", "{best}", "0.76806640625"]),
    ("", ["0.76806640625", "{best}", "0.76806640625"]),
    ("auto", ["0.76806640625", "{best}", "0.76806640625"]),
    ("scalar", ["0.76806640625", "scalar", "0.76806640625"]),
    ("Scalar", ["error: {unknown}", "error: {unknown}", "error: {unknown}"]),
])
def test_tier_from_environment(env, first_lines):
    lines = run_with_env(SELECT_SCRIPT, "TESK_CPU_ISA", env).splitlines()
    unknown = "unknown tesk CPU isa tier: Scalar (want scalar|avx2|avx512|avx512fp16|auto)"
    expected = [line.format(best=best_tier(), unknown=unknown) for line in first_lines] + ["scalar"]
    assert lines == expected
