"""A whole decoding step, from the Python call to the result, on the emulated
device, against the float64 reference: the decode grid and the split counts
for each cache format (16-bit and FP8), the kernel a call launches, the
combine buckets, softmax edge cases and what the split kernel reads."""

import json
import math

import pytest
import torch

from mla_reference import D_QK, PAGE, assert_close_to_reference, make_inputs, plan_rows, reference
from test_fp8 import check_fp8

def decode(ops, q, kcache, block_table, seqlens_k, scale, causal, vcache=None):
    meta, splits = ops.get_mla_metadata(seqlens_k, q.shape[2] // kcache.shape[2], kcache.shape[2])
    out, lse = ops.mha_fwd_kvcache_mla(q, kcache, vcache, 512, seqlens_k, block_table, scale, causal,
                                       meta, splits)
    return out, lse, meta, splits


def check_case(ops, seqlens, query_len, heads_per_k, causal, dtype, heads_k=1, seed=0, scale=None,
               device="cpu"):
    q, kcache, block_table, seqlens_k, scale = make_inputs(
        seqlens, query_len, heads_per_k, heads_k, dtype, seed, scale=scale)
    q_before, k_before = q.clone(), kcache.clone()
    args = [t.to(device) for t in (q, kcache, block_table, seqlens_k)]
    out, lse, meta, splits = decode(ops, *args, scale, causal)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens_k, scale, causal)
    vmax = kcache[..., :512].abs().max().item()
    err = assert_close_to_reference(out.cpu(), lse.cpu(), ref_out, ref_lse, dtype, vmax)
    assert torch.equal(q, q_before) and torch.equal(kcache, k_before), "inputs changed"
    return out, lse, meta, splits


@pytest.fixture
def device_132(emu):
    emu.set_emulated_device(132, 9, 0)
    emu.emulator_set_checks(True)
    return emu


# The decode grid, run for each cache format a row names: 16-bit (bfloat16 or
# float16, as q) and FP8 (e4m3 codes with one scale, tests/test_fp8.py).
# (id, element type, query heads per key head, query length, causal, key heads, cache formats)
BOTH = ("16bit", "fp8")
DECODE_GRID = [
    ("bf16-h16-s1", torch.bfloat16, 16, 1, False, 1, BOTH),
    ("fp16-h16-s2-causal", torch.float16, 16, 2, True, 1, BOTH),
    ("bf16-h32-s2-causal", torch.bfloat16, 32, 2, True, 1, ("16bit",)),
    # causal with query length 1 is plain attention
    ("fp16-h32-s1-causal", torch.float16, 32, 1, True, 1, ("16bit",)),
    ("bf16-h64-s2", torch.bfloat16, 64, 2, False, 1, BOTH),
    ("fp16-h64-s1", torch.float16, 64, 1, False, 1, ("16bit",)),
    ("bf16-h128-s2-causal", torch.bfloat16, 128, 2, True, 1, BOTH),  # seqlen_q 256: four query tiles
    ("fp16-h128-s1", torch.float16, 128, 1, False, 1, BOTH),
    ("bf16-h16-s2-causal-k2", torch.bfloat16, 16, 2, True, 2, BOTH),  # two key heads
    ("fp16-h16-s3-k2", torch.float16, 16, 3, False, 2, BOTH),  # seqlen_q 48
]
# Each format's rows as (element type, query heads per key head, query length,
# causal, key heads), for tests/test_ptx_exec.py's side-by-side runs.
GRID = [row[1:6] for row in DECODE_GRID if "16bit" in row[6]]
FP8_GRID = [row[1:6] for row in DECODE_GRID if "fp8" in row[6]]

# One decoding step against the float64 reference, for each cache format (the
# FP8 check dequantises the codes for the reference).
CHECKS = {"16bit": check_case, "fp8": check_fp8}


@pytest.mark.parametrize("cache, dtype, heads_per_k, query_len, causal, heads_k", [
    pytest.param(cache, *row[1:6], id=f"{cache}-{row[0]}") for row in DECODE_GRID for cache in row[6]])
def test_decode_matches_reference(device_132, cache, dtype, heads_per_k, query_len, causal, heads_k):
    # Key lengths around block boundaries (one valid key in the highest block,
    # whole blocks), an empty sequence, and a longer one that the 132
    # partitions cut into many splits (merged by the combine kernel).
    seqlens = [0, 1, 63, 64, 65, 129, 700]
    out, lse, meta, splits = CHECKS[cache](device_132, seqlens, query_len, heads_per_k, causal,
                                           dtype, heads_k, seed=heads_per_k + query_len)
    assert out.shape == (len(seqlens), query_len, heads_per_k * heads_k, 512)
    assert lse.shape == (len(seqlens), heads_per_k * heads_k, query_len)
    assert out.is_contiguous() and lse.is_contiguous()
    per_seq = (splits[1:] - splits[:-1]).tolist()
    assert max(per_seq) > 1 and min(per_seq) == 1, "both merged and direct sequences"
    # A key length of 0: zero output and minus infinity.
    assert (out[0] == 0).all() and (lse[0] == -math.inf).all()


@pytest.mark.parametrize("cache, dtype", [("16bit", torch.bfloat16), ("fp8", torch.float16)],
                         ids=["16bit", "fp8"])
@pytest.mark.parametrize("sm_count, seqlens", [
    (1, [70, 300, 5]),           # one partition: every sequence whole, no merge
    (8, [2000, 1500, 64 * 7 + 1]),  # long sequences split over several partitions
], ids=["1sm", "8sm"])
def test_split_counts(emu, sm_count, seqlens, cache, dtype):
    # One partition walks every sequence whole (several work items per
    # block: the pipeline restarts); eight cut long sequences into pieces.
    emu.set_emulated_device(sm_count, 9, 0)
    _, _, meta, splits = CHECKS[cache](emu, seqlens, 2, 16, True, dtype, seed=sm_count)
    per_seq = (splits[1:] - splits[:-1]).tolist()
    if sm_count == 1:
        assert per_seq == [1, 1, 1]
    else:
        assert per_seq[0] > 1 and per_seq[1] > 1


@pytest.mark.parametrize("cache", BOTH)
def test_causal_query_of_one_position_launches_the_non_causal_kernel(emu, cache):
    # With one query position the causal mask hides no key, so the forward
    # launches the non-causal split kernel (the causal one would mask for
    # nothing); the results cannot show which ran, the launch log does. A
    # causal query of two positions launches another kernel, so the flag is
    # seen at all.
    emu.set_emulated_device(8, 9, 0)

    def split_launch(query_len, causal):
        emu.emulator_clear_launch_log()
        out, lse, _, _ = CHECKS[cache](emu, [70, 300], query_len, 16, causal, torch.bfloat16, seed=3)
        names = [r["kernel"] for r in json.loads(emu.emulator_launch_log())
                 if "splitkv" in r["kernel"] and "combine" not in r["kernel"]]
        assert len(names) == 1, names
        return names[0], out, lse

    causal_kernel, out_causal, lse_causal = split_launch(1, True)
    plain_kernel, out_plain, lse_plain = split_launch(1, False)
    assert causal_kernel == plain_kernel
    assert torch.equal(out_causal, out_plain) and torch.equal(lse_causal, lse_plain)
    assert split_launch(2, True)[0] != plain_kernel


@pytest.mark.parametrize("sm_count", [32, 33, 64, 96, 128, 160])
def test_every_combine_bucket(emu, sm_count):
    emu.set_emulated_device(sm_count, 9, 0)
    emu.emulator_clear_launch_log()
    # With these lengths the total cost equals the partition count, so the
    # budget is 6 and every partition takes one block of the long sequence:
    # it is cut into sm_count - 11 splits, more than the next smaller bucket holds.
    seqlens = [PAGE * (sm_count - 11) - 3, 33]
    _, _, meta, splits = check_case(emu, seqlens, 1, 16, False, torch.bfloat16, seed=sm_count)
    assert meta.shape[0] == sm_count
    assert (splits[1] - splits[0]).item() == sm_count - 11
    bucket = next(b for b in (32, 64, 96, 128, 160) if sm_count <= b)
    names = [r["kernel"] for r in json.loads(emu.emulator_launch_log())]
    assert names[-1] == f"kavro::kavro_fwd_splitkv_mla_combine_kernel<cutlass::bfloat16_t, float, long, 512, {bucket}>"


def test_long_causal_query(emu):
    # Query length 100 > 66: the causal limit reaches below the two highest
    # key blocks; a sequence shorter than the query leaves early positions
    # with no visible key (zero output, minus infinity), and with 130 keys
    # the first positions see nothing in the two highest blocks (two -inf
    # maxima in a row must not make a NaN rescale factor).
    emu.set_emulated_device(132, 9, 0)
    out, lse, _, _ = check_case(emu, [40, 330, 130], 100, 1, True, torch.bfloat16, seed=7)
    assert (lse[0, 0, :60] == -math.inf).all() and (out[0, :60] == 0).all()
    assert torch.isfinite(lse[0, 0, 60:]).all()


def test_large_scores_and_fp16(emu):
    # Peaky softmax: scaled scores in the tens, where a wrong running maximum
    # or rescale factor shows at once.
    emu.set_emulated_device(16, 9, 0)
    check_case(emu, [511, 257, 64], 2, 32, False, torch.float16, seed=3, scale=0.5)


@pytest.mark.parametrize("boost", [8.0, 2.0])
def test_running_maximum_jumps_in_the_last_block_processed(emu, boost):
    # Key block 0 is processed last. Boosted 8x, its scores exceed the
    # reference maximum by far more than 2^8 (the output rescale runs); 2x,
    # by a few units of log2 (the reference stays, probabilities above 1).
    emu.set_emulated_device(8, 9, 0)
    for dtype, scale in ((torch.bfloat16, None), (torch.float16, -0.04)):
        q, kcache, block_table, seqlens_k, scale = make_inputs([300, 200], 2, 16, seed=13, dtype=dtype,
                                                               scale=scale)
        for b in range(2):
            kcache[block_table[b, 0]] *= boost
        out, lse, _, _ = decode(emu, q, kcache, block_table, seqlens_k, scale, False)
        ref_out, ref_lse = reference(q, kcache, block_table, seqlens_k, scale, False)
        vmax = kcache[..., :512].abs().max().item()
        assert_close_to_reference(out, lse, ref_out, ref_lse, dtype, vmax)


@pytest.mark.parametrize("scale", [0.0, -0.05])
def test_zero_and_negative_scales(emu, scale):
    # Masked keys must still weigh nothing when -inf times the scale is NaN or +inf.
    emu.set_emulated_device(4, 9, 0)
    check_case(emu, [65, 129, 200], 2, 16, True, torch.bfloat16, seed=9, scale=scale)


def test_value_cache_forms(device_132):
    emu = device_132
    q, kcache, block_table, seqlens_k, scale = make_inputs([130, 65], 1, 16, seed=11)
    ref_out, ref_lse = reference(q, kcache, block_table, seqlens_k, scale, False)
    vmax = kcache[..., :512].abs().max().item()
    for vcache in (None, kcache[..., :512]):
        out, lse, _, _ = decode(emu, q, kcache, block_table, seqlens_k, scale, False, vcache)
        assert_close_to_reference(out, lse, ref_out, ref_lse, torch.bfloat16, vmax)


def test_split_kernel_reads_each_key_row_once(device_132):
    emu = device_132
    seqlens = [700, 65, 0, 1]
    heads_per_k, query_len = 32, 2
    q, kcache, block_table, seqlens_k, scale = make_inputs(seqlens, query_len, heads_per_k, seed=5)
    emu.emulator_clear_launch_log()
    _, _, meta, splits = decode(emu, q, kcache, block_table, seqlens_k, scale, True)
    log = json.loads(emu.emulator_launch_log())
    split = [r for r in log if r["kernel"].startswith("kavro::kavro_fwd_splitkv_mla_kernel<")]
    assert len(split) == 1
    split = split[0]
    assert split["block"] == [256, 1, 1] and split["dynamic_smem"] == 230400

    # What the plan makes each block read: its query tile once per work item
    # with keys, and every key row of its ranges (the highest block only up to
    # the sequence end).
    seqlen_q = query_len * heads_per_k
    tiles = (seqlen_q + 63) // 64
    row_bytes = D_QK * 2
    expected = 0
    for row in plan_rows(meta):
        for b, begin, end in row.work_items(seqlens):
            if end <= begin:
                continue
            key_rows = min(seqlens[b], end * 64) - begin * 64
            for m in range(tiles):
                expected += min(64, seqlen_q - 64 * m) * row_bytes + key_rows * row_bytes
    assert split["cp_async_bytes"] == expected
    # The rest are plan rows, key lengths, split counts and block-table
    # entries, which every lane of a warp reads at the same address: the
    # hardware moves them once per warp.
    assert split["global_load_bytes"] / 32 <= 0.02 * expected


def test_empty_query_returns_empty_results_without_launching(device_132):
    emu = device_132
    q, kcache, block_table, seqlens_k, scale = make_inputs([10, 20], 0, 16)
    meta, splits = emu.get_mla_metadata(seqlens_k, 16, 1)
    emu.emulator_clear_launch_log()
    out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens_k, block_table, scale, True,
                                       meta, splits)
    assert out.shape == (2, 0, 16, 512) and lse.shape == (2, 16, 0)
    assert json.loads(emu.emulator_launch_log()) == []
