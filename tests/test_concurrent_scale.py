"""The FP8 cache's k_scale rewritten by another stream while the kernels
run (the README invites rewriting it in place between graph replays, and a
replay may still be running). The emulator rewrites the tensor after the
k-th global load from it. Every warp used to read k_scale itself and take
the block range its finiteness selects, so a block's warps could disagree
(a barrier that never completes: the emulator reports the deadlock) or
scale its rows with two values. Now one thread reads it per work item and
the block follows that value: the kernels finish and every sequence (one
work item each here) is right for the old or the new scale, a NaN scale
flagging it."""

import math

import pytest
import torch

from mla_reference import assert_close_to_reference, dequantize, make_fp8_inputs, reference

# (old scale factor, new scale factor) relative to the cache's own scale,
# query type.
REWRITES = [(1.0, 2.0, torch.bfloat16), (1.0, 2.0, torch.float16), (1.0, math.nan, torch.float16),
            (math.nan, 1.0, torch.bfloat16), (1.0, math.inf, torch.bfloat16)]


@pytest.mark.parametrize("old, new, dtype", REWRITES,
                         ids=[f"{a}-to-{b}-{str(t)[6:]}" for a, b, t in REWRITES])
# After the first or second load: with one load per work item, the
# rewrite lands between the items (before, inside the first item's block).
@pytest.mark.parametrize("after_loads", [1, 2])
def test_k_scale_written_while_the_kernels_run(emu, dtype, old, new, after_loads):
    # One partition: one block walks the three sequences, one work item each
    # (no piece is merged with a piece of the other scale), in order on one
    # worker thread.
    emu.set_emulated_device(1, 9, 0)
    emu.emulator_set_worker_threads(1)
    try:
        q, codes, table, seqlens, scale, own = make_fp8_inputs([40, 70, 10], 1, 16, dtype=dtype,
                                                               seed=4)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
        assert splits.tolist() == [0, 1, 2, 3]
        k_scale = own * old
        emu.emulator_write_after_loads(k_scale, after_loads, own * new)
        out, lse = emu.mha_fwd_kvcache_mla_fp8(q, codes, 512, seqlens, table, scale, False, meta,
                                               splits, k_scale)
        emu.emulator_synchronize()
        wrote = not emu.emulator_clear_writer()
    finally:
        emu.emulator_clear_writer()
        emu.emulator_set_worker_threads(0)
    assert wrote, "the write did not happen during the call"
    refs = {}
    for factor in (old, new):
        if math.isfinite(factor):
            values = dequantize(codes, own.item() * factor)
            refs[factor] = (*reference(q, values, table, seqlens, scale, False),
                            values[..., :512].abs().max().item())
    outcomes = []
    for i in range(3):
        got = []
        for factor in (old, new):
            if not math.isfinite(factor):
                if torch.isnan(out[i].float()).all() and torch.isnan(lse[i]).all():
                    got.append(factor)
                continue
            ref_out, ref_lse, vmax = refs[factor]
            try:
                assert_close_to_reference(out[i:i + 1], lse[i:i + 1], ref_out[i:i + 1],
                                          ref_lse[i:i + 1], dtype, vmax)
                got.append(factor)
            except AssertionError:
                pass
        assert got, f"sequence {i} matches neither scale (nor is flagged for a NaN one)"
        outcomes.append(got[0])
    print(outcomes)
