"""Bad values: device data the host does not read (lengths, block-table
entries, plans, split counts) and legal but unusual arguments.

Every case runs in a child process on the emulated library: before these
checks most of them ended the process (a device assertion, an emulator fault
on an out-of-range access) or returned rows that were never written. Each
case asserts that the child exits normally without an emulator fault, that
the sequences whose data is sound equal the float64 reference, and that the
sequences whose data is bad come back with NaN in every output element and
every log-sum-exp entry."""

import math
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch

from mla_reference import assert_close_to_reference, make_inputs, reference

TESTS = Path(__file__).resolve().parent

PRELUDE = """
import math, sys
import torch
sys.path.insert(0, {tests!r})
from mla_reference import assert_close_to_reference, make_inputs, reference
torch.ops.load_library({emu!r})
emu = torch.ops._kavro_mla_emu
emu.set_emulated_device({sm_count}, 9, 0)

def forward(q, kcache, table, seqlens, scale, causal, meta, splits):
    out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, causal, meta,
                                       splits)
    emu.emulator_synchronize()  # a device error of either kernel is raised here
    return out, lse

def outcome(out, lse, ref_out, ref_lse, i, vmax):
    # 'nan': every element of sequence i is NaN; 'ref': it equals the reference.
    if torch.isnan(out[i].float()).all() and torch.isnan(lse[i]).all():
        return "nan"
    assert_close_to_reference(out[i:i + 1], lse[i:i + 1], ref_out[i:i + 1], ref_lse[i:i + 1],
                              out.dtype, vmax)
    return "ref"

def check(out, lse, ref_out, ref_lse, kcache, bad, maybe=()):
    # bad: sequences that must be NaN; maybe: NaN or right; all others right.
    vmax = kcache[..., :512].float().nan_to_num(0.0).abs().max().item()
    got = [outcome(out, lse, ref_out, ref_lse, i, vmax) for i in range(out.shape[0])]
    want = ["nan" if i in bad else got[i] if i in maybe else "ref" for i in range(out.shape[0])]
    assert got == want, (got, want)
    print("CASE-OK", got)
"""

SEQLENS = [100, 130, 70]

# name -> (emulated multiprocessor count, child body). The body has the sound
# inputs q, kcache, table, seqlens, scale, their plan meta, splits and the
# reference ref_out, ref_lse of the sound lengths.
CASES = {
    # A block-table entry outside [0, num_blocks).
    "page outside the cache": (132, """
        table[1, 1] = kcache.shape[0]
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # A length beyond 64 x the block-table width, planned as given.
    "length beyond the block table": (132, """
        seqlens[2] = 64 * table.shape[1] + 1
        meta, splits = emu.get_mla_metadata(seqlens, 1, 1)
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={2})
    """),
    # INT_MIN used to trip the planner's final check; now it plans as an
    # empty sequence and the forward flags it.
    "negative length": (132, """
        seqlens[1] = -2**31
        meta, splits = emu.get_mla_metadata(seqlens, 1, 1)
        emu.emulator_synchronize()
        assert splits.tolist() == sorted(splits.tolist()) and splits[0] == 0
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # A length near 2^31 used to overflow the planner's block count.
    "length near 2^31": (132, """
        seqlens[0] = 2**31 - 1
        meta, splits = emu.get_mla_metadata(seqlens, 1, 1)
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={0})
    """),
    # More pieces for one sequence than the combine bucket (20 partitions:
    # bucket 32) and than the partial buffers hold: used to trap the combine kernel.
    "split count beyond the combine bucket": (20, """
        splits[2:] += 39
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1, 2})
    """),
    # A plan reused after sequence 1 grew across a 64-token boundary used to
    # drop its newest keys.
    "stale plan after the lengths grew": (132, """
        grown = seqlens.clone()
        grown[1] = 200
        q, kcache, table, _, scale = make_inputs([100, 200, 70], 2, 16)
        ref_out, ref_lse = reference(q, kcache, table, grown, scale, False)
        out, lse = forward(q, kcache, table, grown, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # The plan of another batch of the same size: every sequence whose pieces
    # do not match its length is flagged, none is left unwritten.
    "plan of another batch": (132, """
        other_meta, other_splits = emu.get_mla_metadata(
            torch.tensor([300, 20, 70], dtype=torch.int32), 16, 1)
        out, lse = forward(q, kcache, table, seqlens, scale, False, other_meta, other_splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={0, 1}, maybe={2})
    """),
    # An edited plan: a row with work emptied leaves a hole in the walk; the
    # sequence of the missing piece is flagged instead of merged from
    # never-written partial results.
    "plan row emptied": (132, """
        rows = [p for p in range(meta.shape[0]) if meta[p, 0] == 1 and meta[p, 2] == 1]
        meta[rows[1], 0] = 3
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # The row of a sequence's first piece names a sequence before the batch:
    # it covers nothing, and the row of the second piece used to continue the
    # walk from its end, so the combine merged the never-written slot of
    # piece 0 (log-sum-exp off by 1e21, finite).
    "first piece's row names a sequence before the batch": (132, """
        rows = [p for p in range(meta.shape[0]) if meta[p, 0] == 1 and meta[p, 2] == 1]
        assert len(rows) > 1 and meta[rows[0], 1] == 0
        meta[rows[0], 0] = -2**31
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # A plan row that names sequences outside the batch covers nothing; the
    # piece of sequence 0 it replaced is missing, so sequence 0 is flagged.
    "plan row outside the batch": (132, """
        assert meta[0, :5].tolist() == [0, 0, 0, 64, 0]
        meta[0, :5] = torch.tensor([-3, 0, 10**6, 64, 0], dtype=torch.int32)
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={0})
    """),
    # Split counts of another batch (negative and decreasing entries).
    "split counts out of order": (132, """
        splits = torch.tensor([0, -5, 7, 3], dtype=torch.int32)
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={0, 1, 2})
    """),
    # Split counts whose slot ranges overlap: sequence 1's range is negative
    # (2 to 1), so sequence 2's [1, 3) overlaps sequence 0's [0, 2). Each
    # sequence used to check only its own pair of counts: 0 and 2 came back
    # finite and wrong. With counts that decrease anywhere every sequence cut
    # into pieces is flagged; sequence 3 (one piece, no slot) stays right.
    "split counts overlapping another sequence's": (8, """
        q, kcache, table, seqlens, scale = make_inputs([300, 10, 300, 20], 2, 16)
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
        assert splits.tolist() == [0, 2, 3, 5, 6]
        splits = torch.tensor([0, 2, 1, 3, 4], dtype=torch.int32)
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={0, 1, 2})
    """),
    # Plan rows out of walk order (docs/contracts.md: each row starts where the
    # previous one stopped), each piece valid on its own: the sequences
    # where the chain breaks are flagged, the others stay right.
    "plan rows reordered": (8, """
        q, kcache, table, seqlens, scale = make_inputs([300, 10, 300, 20], 2, 16)
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
        assert meta[:6, :5].tolist() == [[0, 0, 0, 256, 0], [0, 256, 0, 300, 1], [1, 0, 1, 10, 0],
                                         [2, 0, 2, 256, 0], [2, 256, 2, 300, 1], [3, 0, 3, 20, 0]]
        for perm, bad in (([1, 0, 2, 3, 4, 5, 6, 7], {0}), ([0, 1, 2, 4, 3, 5, 6, 7], {2}),
                          ([0, 1, 3, 2, 4, 5, 6, 7], {1, 2})):
            out, lse = forward(q, kcache, table, seqlens, scale, False, meta[perm].contiguous(), splits)
            check(out, lse, ref_out, ref_lse, kcache, bad=bad)
    """),
    # A NaN inside a key that every row sees: the log-sum-exp used to come
    # back -inf (a NaN total counted as 0) under NaN outputs.
    "NaN in the key cache": (132, """
        kcache[table[1, 1], 5, 0, 7] = float("nan")
        out, lse = forward(q, kcache, table, seqlens, scale, False, meta, splits)
        check(out, lse, ref_out, ref_lse, kcache, bad={1})
    """),
    # No query heads used to launch an empty grid.
    "no query heads": (132, """
        out, lse = forward(q[:, :, :0].contiguous(), kcache, table, seqlens, scale, False, meta, splits)
        assert out.shape == (3, 2, 0, 512) and lse.shape == (3, 0, 2)
        print("CASE-OK")
    """),
}


def run_case(emu_so, sm_count, body):
    setup = """
        q, kcache, table, seqlens, scale = make_inputs({seqlens!r}, 2, 16)
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
    """.format(seqlens=SEQLENS)
    script = PRELUDE.format(tests=str(TESTS), emu=str(emu_so), sm_count=sm_count)
    script += textwrap.dedent(setup) + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=600)


@pytest.mark.parametrize("name", list(CASES))
def test_bad_device_data_is_flagged_never_fatal(emu_so, name):
    sm_count, body = CASES[name]
    r = run_case(emu_so, sm_count, body)
    assert r.returncode == 0, (r.stdout[-2000:], r.stderr[-3000:])
    assert "CASE-OK" in r.stdout, r.stdout[-2000:]
    assert "Fault" not in r.stderr and "Assertion failed" not in r.stdout + r.stderr, r.stderr[-2000:]


@pytest.mark.parametrize("scale", [-1.0, -0.5, 0.0, 1e-30, 2.0])
def test_any_softmax_scale(emu, scale):
    # The running maximum is that of the scaled scores: a negative scale
    # used to give NaN rows; 2.0 makes scaled scores of several hundred.
    emu.set_emulated_device(132, 9, 0)
    q, kcache, table, seqlens, _ = make_inputs([100, 130], 2, 16, seed=3)
    meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
    for causal in (False, True):
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, causal)
        out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, causal,
                                           meta, splits)
        vmax = kcache[..., :512].abs().max().item()
        assert_close_to_reference(out, lse, ref_out, ref_lse, torch.bfloat16, vmax)


def test_keyless_rows_on_the_combine_path(emu):
    # Causal, query length 67 over 65 keys: query positions 0 and 1 see no key.
    # 132 partitions cut the sequence into two pieces, so the rows go through
    # the combine kernel, which must give -inf and zeros like the direct path.
    emu.set_emulated_device(132, 9, 0)
    q, kcache, table, seqlens, scale = make_inputs([65], 67, 1)
    meta, splits = emu.get_mla_metadata(seqlens, 1, 1)
    assert splits.tolist() == [0, 2]
    out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, True, meta,
                                       splits)
    ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, True)
    assert (lse[0, :, :2] == -math.inf).all() and (out[0, :2] == 0).all()
    assert_close_to_reference(out, lse, ref_out, ref_lse, torch.bfloat16,
                              kcache[..., :512].abs().max().item())


# ---------------------------------------------------------------- refused on the host
# Arguments the host sees that the kernels, the 32-bit record fields or the
# launch grids cannot take. Each used to be planned or computed wrongly, to
# fail inside the tensor library with a message naming nothing of ours, or to
# end the process at the launch; now each is refused before anything is
# allocated or launched, with a message naming the argument.
def _expanded(*shape):
    """A zero tensor of a huge shape that costs one row (stride 0)."""
    return torch.zeros(1, 576, dtype=torch.bfloat16).view(*([1] * (len(shape) - 1)), 576).expand(*shape)


def _forward_args():
    q, kcache, table, seqlens, scale = make_inputs([100, 130], 1, 16, seed=1)
    return dict(q=q, kcache=kcache, vcache=None, head_size_v=512, seqlens_k=seqlens,
                block_table=table, softmax_scale=scale, causal=False,
                tile_scheduler_metadata=torch.zeros(66, 8, dtype=torch.int32),
                num_splits=torch.zeros(3, dtype=torch.int32))


I32 = torch.int32
HOST_REFUSALS = [
    # op, changes, message
    ("planner", dict(seqlens_k=torch.zeros(2, 3, dtype=I32)),
     "seqlens_k must have 1 dimension (batch_size), got 2"),
    ("planner", dict(seqlens_k=torch.tensor(5, dtype=I32)),
     "seqlens_k must have 1 dimension (batch_size), got 0"),
    ("planner", dict(num_heads_per_head_k=2**32 + 128),
     "num_heads_per_head_k must be between 0 and 2^31 - 1, got 4294967424"),
    ("planner", dict(num_heads_k=2**32 + 1), "num_heads_k must be between 0 and 2^31 - 1, got 4294967297"),
    ("planner", dict(num_heads_k=-1), "num_heads_k must be between 0 and 2^31 - 1, got -1"),
    ("planner", dict(num_heads_per_head_k=-64), "num_heads_per_head_k must be between 0 and 2^31 - 1, got -64"),
    ("forward", dict(q=None), "q must be a tensor, got None"),
    ("forward", dict(kcache=None), "kcache must be a tensor, got None"),
    ("forward", dict(block_table=None), "block_table must be a tensor, got None"),
    ("forward", dict(tile_scheduler_metadata=None), "tile_scheduler_metadata must be a tensor, got None"),
    ("forward", dict(q=torch.tensor(1.0, dtype=torch.bfloat16)),
     "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got 0"),
    ("forward", dict(kcache=torch.tensor(1.0, dtype=torch.bfloat16)),
     "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), got 0"),
    ("forward", dict(block_table=torch.tensor(0, dtype=I32)),
     "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got 0"),
    ("forward", dict(tile_scheduler_metadata=torch.tensor(0, dtype=I32)),
     "tile_scheduler_metadata must have 2 dimensions (num_partitions, TileSchedulerMetaDataSize), got 0"),
    ("forward", dict(tile_scheduler_metadata=torch.zeros(8, dtype=I32)),
     "tile_scheduler_metadata must have 2 dimensions (num_partitions, TileSchedulerMetaDataSize), got 1"),
    ("forward", dict(tile_scheduler_metadata=torch.zeros(66, 8, 1, dtype=I32)),
     "tile_scheduler_metadata must have 2 dimensions (num_partitions, TileSchedulerMetaDataSize), got 3"),
    # The split grid's y extent: used to end the process ("invalid configuration argument").
    ("forward", dict(q=_expanded(2, 1, 65536, 576), kcache=_expanded(4, 64, 65536, 576)),
     "kcache must have at most 65535 key heads (num_heads_k, the split grid's y extent), got 65536"),
    # 2^32 regrouped rows: used to wrap to 0 ("shape '[1, 0, 1, 576]' is invalid").
    ("forward", dict(q=_expanded(2, 2**16, 2**16, 576)),
     "q must have at most 2^31 - 1 query rows per sequence (seqlen_q x num_heads), got 4294967296"),
    ("forward", dict(q=_expanded(2**16, 2**8, 2**8, 576)),
     "q must have at most 2^31 - 1 query rows in all (batch_size x seqlen_q x num_heads), got 4294967296"),
    ("forward", dict(q=_expanded(2**31, 1, 16, 576)),
     "q must have extents below 2^31 (batch_size, seqlen_q, num_heads, head_size)"),
    # A plan of 2^20 rows used to allocate the partial buffers (34 GB here)
    # before its row count was refused.
    ("forward", dict(tile_scheduler_metadata=torch.zeros(2**20, 8, dtype=I32)),
     "tile_scheduler_metadata has 1048576 rows; at most 160 partitions are supported"),
    # Used to allocate the output and the split buffers first (2 TB for 2^36).
    ("forward", dict(head_size_v=2**36), "head_size_v must be at most 512, got 68719476736"),
    ("forward", dict(head_size_v=544), "head_size_v must be at most 512, got 544"),
] + [
    # Narrowed to float32 infinity: NaN or -inf on sound data, silently.
    ("forward", dict(softmax_scale=s), "softmax_scale must be finite in float32")
    for s in (1e39, 1e300, -1e39, 2.4e38, math.inf, -math.inf, math.nan)
]


@pytest.mark.parametrize("op, changes, message", HOST_REFUSALS,
                         ids=[f"{i}-{c[0]}-{c[2][:40]}" for i, c in enumerate(HOST_REFUSALS)])
def test_refused_before_anything_is_allocated_or_launched(emu, op, changes, message):
    import json

    emu.set_emulated_device(132, 9, 0)
    if op == "planner":
        args = dict(seqlens_k=torch.tensor([100, 130], dtype=I32), num_heads_per_head_k=16,
                    num_heads_k=1)
    else:
        args = _forward_args()
    args.update(changes)
    snapshot = {k: v.clone() for k, v in args.items()
                if isinstance(v, torch.Tensor) and 0 not in v.stride()}
    emu.emulator_clear_launch_log()
    with pytest.raises(RuntimeError) as err:
        if op == "planner":
            emu.get_mla_metadata(*args.values())
        else:
            emu.mha_fwd_kvcache_mla(*args.values())
    assert str(err.value).splitlines()[0].startswith(message), str(err.value).splitlines()[0]
    assert json.loads(emu.emulator_launch_log()) == []
    for k, before in snapshot.items():
        assert torch.equal(args[k], before), f"{k} changed"
    # The fake refuses it alike (same error type, same first line).
    from fake_agreement import fake_outcome, outcome

    fn = emu.get_mla_metadata if op == "planner" else emu.mha_fwd_kvcache_mla
    assert fake_outcome(fn, list(args.values())) == outcome(fn, list(args.values()))


# The int32 arrays' 4-byte alignment: tests/test_alignment.py.


@pytest.mark.parametrize("scale", [1e30, -1e30, 1e-300])
def test_extreme_scales_inside_float32(emu, scale):
    # Far from the usual 1/sqrt(576), still computed: 1e30 makes each row's
    # weights one-hot (log-sum-exp near 1e31, compared relatively); a scale
    # below float32's range narrows to 0 (uniform weights, as the reference
    # gives in float64).
    emu.set_emulated_device(132, 9, 0)
    q, kcache, table, seqlens, _ = make_inputs([100, 70], 1, 16)
    meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
    out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, False, meta, splits)
    ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
    vmax = kcache[..., :512].abs().max().item()
    assert (out.double() - ref_out).abs().max().item() <= 2.0**-7 * vmax
    rel = ((lse.double() - ref_lse).abs() / ref_lse.abs().clamp(min=1.0)).max().item()
    assert rel <= 1e-5, rel


# ---------------------------------------------------------------- written while the kernels run
# Another stream writes the device data while the kernels run: the emulator
# rewrites the tensor after the k-th global load from it, between the reads
# of one block. Every block used to read the lengths, plan rows and split
# counts in every thread, so its warps could disagree on the number of key
# blocks and never complete a barrier (the emulator reports the deadlock),
# or leave a warp collective with lanes that had returned. Now one thread
# reads them and the block follows what it read: the kernels finish, and
# every sequence is right for the old or the new data, or flagged.
def _new_lengths(seqlens):
    return seqlens * 2 + 70


def _new_counts(splits):
    return torch.cat([splits[:1], splits[1:] + 1])


def _rotated_rows(meta):
    return torch.roll(meta, 1, 0)


CONCURRENT_WRITES = [
    ("seqlens_k", _new_lengths, 1), ("seqlens_k", _new_lengths, 2),
    ("num_splits", _new_counts, 1), ("num_splits", _new_counts, 5),
    ("tile_scheduler_metadata", _rotated_rows, 1), ("tile_scheduler_metadata", _rotated_rows, 2),
]


@pytest.mark.parametrize("target, rewrite, after_loads", CONCURRENT_WRITES,
                         ids=[f"{t}-after-{k}" for t, _, k in CONCURRENT_WRITES])
def test_written_while_the_kernels_run(emu, target, rewrite, after_loads):
    # 8 partitions: sequence 1 is cut into pieces, so the combine kernel
    # merges; one worker thread runs the blocks in order.
    emu.set_emulated_device(8, 9, 0)
    emu.emulator_set_worker_threads(1)
    try:
        q, kcache, table, seqlens, scale = make_inputs([100, 900, 70], 1, 16, seed=2)
        meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
        assert splits.tolist()[2] - splits.tolist()[1] > 1
        refs = [reference(q, kcache, table, seqlens, scale, False)]
        args = dict(seqlens_k=seqlens, num_splits=splits, tile_scheduler_metadata=meta)
        if target == "seqlens_k":
            # The table of the old lengths covers the new ones.
            wide = torch.zeros(3, 64, dtype=torch.int32)
            wide[:, :table.shape[1]] = table
            table = wide
            refs.append(reference(q, kcache, table, _new_lengths(seqlens), scale, False))
        emu.emulator_write_after_loads(args[target], after_loads, rewrite(args[target]))
        out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, False, meta,
                                           splits)
        assert not emu.emulator_clear_writer(), "the write did not happen during the call"
    finally:
        emu.emulator_clear_writer()
        emu.emulator_set_worker_threads(0)
        emu.set_emulated_device(132, 9, 0)
    vmax = kcache[..., :512].abs().max().item()
    for i in range(3):
        if torch.isnan(out[i].float()).all() and torch.isnan(lse[i]).all():
            continue
        errors = []
        for ref_out, ref_lse in refs:
            try:
                assert_close_to_reference(out[i:i + 1], lse[i:i + 1], ref_out[i:i + 1],
                                          ref_lse[i:i + 1], torch.bfloat16, vmax)
                break
            except AssertionError as e:
                errors.append(str(e))
        else:
            pytest.fail(f"sequence {i} is neither flagged nor right: {errors}")


# An infinity in the key cache follows IEEE rules, row by row: in a rope
# column (a score column no value reads) whose product with the query is
# -inf, the key's probability is exp(-inf) = 0 and every row stays finite
# and right; a product of +inf (or 0 x inf = NaN) makes the rows NaN.
@pytest.mark.parametrize("query_sign, finite", [(-1.0, True), (1.0, False), (0.0, False)],
                         ids=["score -inf", "score +inf", "score NaN"])
def test_infinity_in_a_rope_column(emu, query_sign, finite):
    emu.set_emulated_device(132, 9, 0)
    q, kcache, table, seqlens, scale = make_inputs([70], 1, 16, seed=9)
    page, row = int(table[0, 0]), 5
    kcache[page, row, 0, 512] = math.inf
    q[..., 512] = query_sign
    meta, splits = emu.get_mla_metadata(seqlens, 16, 1)
    out, lse = emu.mha_fwd_kvcache_mla(q, kcache, None, 512, seqlens, table, scale, False, meta,
                                       splits)
    if finite:
        ref_out, ref_lse = reference(q, kcache, table, seqlens, scale, False)
        assert_close_to_reference(out, lse, ref_out, ref_lse, q.dtype, 4.0)
    else:
        assert torch.isnan(out.float()).all() and torch.isnan(lse).all()
