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
