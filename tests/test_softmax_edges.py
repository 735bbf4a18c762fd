"""The deferred rescale of the online softmax at its numerical edges, on the
emulated device against the float64 reference (C++ bodies, and the PTX with
--emu-exec=ptx).

The kernels keep a row's reference maximum until a key block's maximum
passes it by more than 8 (base-2 units), so probabilities reach 2^8. The
cases put scores and values where that margin and the accumulators' range
are tightest: scores near 2^27, where one float step is 16 and a rounded
`m_old + 8` used to swallow a one-step growth (a probability of 2^16, +Inf as
float16), and values near the top of float16 and bfloat16 with every
probability of a block at 2^8. The scores sit in the rope columns (512..575),
so the values are free; softmax_scale = ln 2 makes the base-2 scale exactly 1
(the FP8 cases: k_scale a power of two, the base-2 scale k_scale), so the
reference sees the kernels' exact scores."""

import math

import pytest
import torch

from mla_reference import D_QK, PAGE, TOLERANCE, dequantize, plan_rows, reference

LN2 = math.log(2.0)
ROPE = 512  # first rope column: in the scores, not in the values


def inputs(dtype, score_cols, values, seqlen=2 * PAGE):
    """One sequence of `seqlen` keys, one query head; key j's rope columns
    from score_cols(j) (a list of (column offset, value)), its value
    columns all `values(j)`; the query is 1 in rope column 0 and 2^12 in
    rope column 1."""
    q = torch.zeros(1, 1, 1, D_QK, dtype=torch.float64)
    q[..., ROPE] = 1.0
    q[..., ROPE + 1] = 2.0**12
    k = torch.zeros(seqlen, D_QK, dtype=torch.float64)
    for j in range(seqlen):
        for col, val in score_cols(j):
            k[j, ROPE + col] = val
        k[j, :ROPE] = values(j)
    pages = (seqlen + PAGE - 1) // PAGE
    kcache = torch.zeros(pages * PAGE, D_QK, dtype=torch.float64)
    kcache[:seqlen] = k
    kcache = kcache.reshape(pages, PAGE, 1, D_QK)
    table = torch.arange(pages, dtype=torch.int32).reshape(1, pages)
    seqlens = torch.tensor([seqlen], dtype=torch.int32)
    return q.to(dtype), kcache, table, seqlens


def run(emu, q, kcache, table, seqlens, k_scale=None):
    """The step on one partition (one piece: the highest key block first,
    then the lower ones, in one work item)."""
    emu.set_emulated_device(1, 9, 0)
    meta, splits = emu.get_mla_metadata(seqlens, 1, 1)
    rows = [r for r in plan_rows(meta) if r.has_work(1)]
    assert rows == [(0, 0, 0, int(seqlens[0]), 0)], "one piece"
    if k_scale is None:
        out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, LN2, False, meta,
                                           splits)
    else:
        out, lse = emu.mha_fwd_kvcache_mla_fp8(q, kcache, 512, seqlens, table, LN2, False, meta,
                                               splits, k_scale)
    emu.emulator_synchronize()
    return out, lse


def assert_right(out, lse, ref_out, ref_lse, dtype):
    vmax = ref_out.abs().max().item()
    assert torch.isfinite(out.double()).all(), f"non-finite output: {out[..., :4]}"
    err = (out.double() - ref_out).abs().max().item()
    assert err <= TOLERANCE[dtype] * vmax, (err, vmax)
    # The log-sum-exp of scores near 2^27 (x ln 2): relative, float32's precision.
    assert abs(lse.item() - ref_lse.item()) <= 2e-6 * max(1.0, abs(ref_lse.item()))


# Key A (position 70, the highest block, scored first) and key B (position
# 5, the block below): scores s_A = 2^27 + step, s_B = s_A + growth, all other
# keys 0. With s_A = 2^27 + 16 (odd significand, step 16) the old test
# computed s_A + 8 = 2^27 + 32 = s_B and kept the reference: p_B = 2^16.
# (2^27 + step = 2^12 x 2^15 + step in rope columns 1 and 0.)
EDGE = [
    ("odd significand, one step", 16, 16),
    ("even significand, one step", 32, 16),
    # Step 8 at 2^26: s_A + 8 is exact, the reference stays and p_B = 2^8.
    ("growth of exactly the margin at 2^26", -(2.0**26), 8),
]


@pytest.mark.parametrize("name, offset, growth", EDGE, ids=[e[0] for e in EDGE])
def test_one_step_growth_near_2_27(emu, name, offset, growth):
    base = 2.0**27 + offset
    scores = {70: base, 5: base + growth}

    def score_cols(j):
        if j not in scores:
            return []
        high = 2.0**15 if scores[j] >= 2.0**27 else 2.0**14  # x 2^12 in rope column 1
        return [(1, high), (0, scores[j] - 2.0**12 * high)]

    q, kcache, table, seqlens = inputs(torch.float16, score_cols,
                                       lambda j: 1.0 + (j % 7) / 8)
    out, lse = run(emu, q, kcache.to(torch.float16), table, seqlens)
    ref_out, ref_lse = reference(q, kcache, table, seqlens, LN2, False)
    assert_right(out, lse, ref_out, ref_lse, torch.float16)


@pytest.mark.parametrize("out_dtype", [torch.float16, torch.bfloat16])
def test_one_step_growth_near_2_27_fp8(emu, out_dtype):
    # The same edge over an e4m3 cache: codes 256 and 0.5 (key A) or 1 (key
    # B) against query 2^14 and 1, k_scale 32: s = 32 x (2^22 + 0.5) = 2^27 + 16
    # and 2^27 + 32.
    codes = torch.zeros(2, PAGE, 1, D_QK, dtype=torch.float32)
    for pos, low in ((70, 0.5), (5, 1.0)):
        codes[pos // PAGE, pos % PAGE, 0, ROPE + 1] = 256.0
        codes[pos // PAGE, pos % PAGE, 0, ROPE] = low
    codes[..., :ROPE] = torch.arange(2 * PAGE, dtype=torch.float32).reshape(2, PAGE, 1, 1) % 5 + 1
    codes = codes.to(torch.float8_e4m3fn)
    q = torch.zeros(1, 1, 1, D_QK, dtype=torch.float64)
    q[..., ROPE] = 1.0
    q[..., ROPE + 1] = 2.0**14
    q = q.to(out_dtype)
    table = torch.arange(2, dtype=torch.int32).reshape(1, 2)
    seqlens = torch.tensor([2 * PAGE], dtype=torch.int32)
    k_scale = torch.tensor([32.0])
    out, lse = run(emu, q, codes, table, seqlens, k_scale)
    ref_out, ref_lse = reference(q, dequantize(codes, 32.0), table, seqlens, LN2, False)
    assert_right(out, lse, ref_out, ref_lse, out_dtype)


def top_values(dtype, hi, lo):
    """Keys of the highest block score 0, those of the block below score 8:
    the lower block's 64 probabilities are all 2^8 (the margin, not passed:
    the reference stays). Values `hi` in the lower block, `lo` in the highest."""
    return inputs(dtype, lambda j: [(0, 8.0)] if j < PAGE else [],
                  lambda j: hi if j < PAGE else lo)


# (type, values of the lower block, of the highest block, whether the row
# lies inside the stated headroom 256 n max|v| < 2^128 with n = 128 keys)
TOP = [
    (torch.float16, 65504.0, -65504.0, True),
    (torch.float16, 65504.0, 60000.0, True),
    (torch.bfloat16, 1.5 * 2.0**112, -(2.0**112), True),
    # Past it (one key at 2^8 x 2^120 = 2^128): the accumulator overflows.
    (torch.bfloat16, 2.0**120, 2.0**120, False),
]


@pytest.mark.parametrize("dtype, hi, lo, inside", TOP)
def test_values_near_the_top_of_the_type(emu, dtype, hi, lo, inside):
    q, kcache, table, seqlens = top_values(dtype, hi, lo)
    kcache = kcache.to(dtype)
    out, lse = run(emu, q, kcache, table, seqlens)
    ref_out, ref_lse = reference(q, kcache, table, seqlens, LN2, False)
    assert torch.isfinite(ref_out).all()
    if inside or torch.isfinite(out.float()).any():
        assert_right(out, lse, ref_out, ref_lse, dtype)
    else:
        # Past the headroom: never finite and wrong; the row is non-finite
        # in every element (the log-sum-exp, from the sums of
        # probabilities, stays right).
        assert abs(lse.item() - ref_lse.item()) <= 2e-6 * abs(ref_lse.item())
