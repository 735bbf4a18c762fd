"""Partial results of other calls are never merged: a plan edited so that
some piece's workspace slot is not written in this call leaves that slot
holding whatever it held (results of an earlier call on a reused caller
workspace or on recycled memory, garbage on a fresh one); the combine kernel
must flag the sequence (NaN rows) instead of merging it.

The edits give a sequence's second piece the index of the first (or -1,
which is clamped to it): the flagged row writes the first piece's slot and
the second piece's slot keeps what it held. Before the partial results
carried a stamp, the reused workspace gave finite and wrong rows."""

import math

import pytest
import torch

from mla_reference import assert_close_to_reference, make_inputs, plan_rows, reference

SEQLENS = [300, 10, 300, 20]  # sequences 0 and 2 in two pieces on 8 partitions
SPLIT = {0: (0, 1), 2: (3, 4)}  # sequence -> plan rows of its two pieces

# name -> (plan row, new piece index, sequence flagged)
EDITS = {
    "second piece claims piece 0": (1, 0, 0),
    "second piece claims piece -1": (1, -1, 0),
    "another sequence's second piece claims piece 0": (4, 0, 2),
}


@pytest.fixture
def step(emu):
    emu.set_emulated_device(8, 9, 0)
    q, kcache, table, seqlens, scale = make_inputs(SEQLENS, 2, 16)
    q_other = make_inputs(SEQLENS, 2, 16, seed=1)[0]  # the earlier call's queries
    meta, splits = emu.get_mla_metadata(seqlens, 32, 1)
    assert [(r.first_seq, r.first_split) for r in plan_rows(meta)[:6]] == [
        (0, 0), (0, 1), (1, 0), (2, 0), (2, 1), (3, 0)]
    ref = reference(q, kcache, table, seqlens, scale, False)
    size = emu.mha_fwd_kvcache_mla_workspace_size(4, 2, 16, 1, meta.shape[0], 512)

    def forward(q_, plan, workspace=None):
        out = torch.empty(4, 2, 16, 512, dtype=torch.bfloat16)
        lse = torch.empty(4, 16, 2)
        if workspace is None:
            out, lse = emu.mha_fwd_kvcache_mla(q_, kcache, None, 512, seqlens, table, scale,
                                               False, plan, splits)
        else:
            emu.mha_fwd_kvcache_mla_out(q_, kcache, None, 512, seqlens, table, scale, False,
                                        plan, splits, out, lse, workspace)
        emu.emulator_synchronize()
        return out, lse

    def check(out, lse, flagged):
        vmax = kcache[..., :512].float().abs().max().item()
        for b in range(4):
            if b == flagged:
                assert torch.isnan(out[b].float()).all() and torch.isnan(lse[b]).all(), b
            else:
                assert_close_to_reference(out[b:b + 1], lse[b:b + 1], ref[0][b:b + 1],
                                          ref[1][b:b + 1], out.dtype, vmax)

    return dict(q=q, q_other=q_other, meta=meta, splits=splits, size=size, forward=forward,
                check=check)


def edited(meta, row, piece):
    plan = meta.clone()
    plan[row, 4] = piece
    return plan


@pytest.mark.parametrize("edit", EDITS)
def test_reused_caller_workspace(step, edit):
    # A valid call of other queries (and the valid plan) fills every slot;
    # the edited call on the same workspace leaves one of them as it was.
    row, piece, flagged = EDITS[edit]
    workspace = torch.empty(step["size"])
    out, lse = step["forward"](step["q_other"], step["meta"], workspace)
    out, lse = step["forward"](step["q"], edited(step["meta"], row, piece), workspace)
    step["check"](out, lse, flagged)
    # And back to the valid plan on the same workspace: right again.
    out, lse = step["forward"](step["q"], step["meta"], workspace)
    step["check"](out, lse, None)


def test_reused_workspace_across_plans(step, emu):
    # The workspace of a step planned for other lengths (another slot
    # layout: sequence 0 in three pieces) and then the edited plan.
    workspace = torch.empty(step["size"])
    other = torch.tensor([600, 10, 100, 20], dtype=torch.int32)
    q, kcache, table, _, scale = make_inputs([600, 10, 100, 20], 2, 16, seed=2)
    meta, splits = emu.get_mla_metadata(other, 32, 1)
    assert meta.shape == step["meta"].shape
    out = torch.empty(4, 2, 16, 512, dtype=torch.bfloat16)
    lse = torch.empty(4, 16, 2)
    emu.mha_fwd_kvcache_mla_out(q, kcache, None, 512, other, table, scale, False, meta, splits,
                                out, lse, workspace)
    out, lse = step["forward"](step["q"], edited(step["meta"], 1, 0), workspace)
    step["check"](out, lse, 0)


def test_allocating_operator_after_a_valid_call(step):
    # The allocating operator's partial buffers come from memory the earlier
    # call just freed (here the host allocator's; on a GPU PyTorch's caching
    # allocator), holding that call's partial results.
    for _ in range(3):
        step["forward"](step["q_other"], step["meta"])
        out, lse = step["forward"](step["q"], edited(step["meta"], 1, 0))
        step["check"](out, lse, 0)


@pytest.mark.parametrize("fill", ["random bits", "finite values", "zeros"])
def test_fresh_workspace_with_garbage(step, fill):
    gen = torch.Generator().manual_seed(7)
    n = step["size"]
    if fill == "random bits":
        workspace = torch.randint(-2**31, 2**31 - 1, (n,), generator=gen,
                                  dtype=torch.int32).view(torch.float32)
    elif fill == "finite values":
        workspace = torch.randn(n, generator=gen)
    else:
        workspace = torch.zeros(n)
    out, lse = step["forward"](step["q"], edited(step["meta"], 1, 0), workspace)
    step["check"](out, lse, 0)


def test_combine_consumes_the_slots_it_merges(step):
    # What keeps a replayed CUDA graph (the same kernel parameters, so the
    # same stamp) from merging the slots of the replay before: after a call,
    # every (log-sum-exp, stamp) pair of the split sequences' slots is
    # consumed, stamp 0. The pairs follow the partial outputs in the workspace.
    workspace = torch.empty(step["size"])
    out, lse = step["forward"](step["q"], step["meta"], workspace)
    step["check"](out, lse, None)
    slots = 4 + step["meta"].shape[0]
    rows = 2 * 16
    pairs = workspace[slots * rows * 512:slots * rows * 514].view(torch.int32).view(slots, rows, 2)
    splits = step["splits"].tolist()
    for b in SPLIT:
        for s in range(splits[b], splits[b + 1]):
            assert (pairs[s, :, 1] == 0).all(), (b, s)
            assert torch.isnan(pairs[s, :, 0].view(torch.float32)).all(), (b, s)
