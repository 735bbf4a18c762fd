"""Every alignment the kernels' vector accesses need, refused on the host
before anything runs, for each operator: 16-byte rows of the query, the
cache and the plan, 16-byte stores into the caller's buffers, 4-byte loads
of the int32 arrays and of k_scale.

An address a storage offset makes misaligned is refused by the fake alike
(a fake has no data pointer, but it has the offset). An allocation that
itself starts misaligned (foreign memory through torch.frombuffer) is seen
by the host only: the fake, which takes every allocation to be aligned as
PyTorch's allocators align them, accepts it, and the operator refuses it."""

import json

import pytest
import torch

from fake_agreement import fake_outcome, outcome
from test_out_variants import CACHES, forward_args, forward_op, inputs_for, workspace_for


def off_by(t, nbytes):
    """A copy of `t` at `nbytes` past a 64-byte boundary of a larger tensor
    (a storage offset: the fake sees it)."""
    k = nbytes // t.element_size()
    flat = torch.zeros(t.numel() + (64 + nbytes) // t.element_size(), dtype=t.dtype)
    k += (-flat.data_ptr() % 64) // t.element_size()
    return flat[k:k + t.numel()].view(t.shape).copy_(t)


def foreign(t, nbytes):
    """A copy of `t` in foreign memory starting `nbytes` past a 64-byte
    boundary (its own allocation misaligned: the host alone sees it)."""
    raw = bytearray(t.numel() * t.element_size() + 128)
    start = -torch.frombuffer(raw, dtype=torch.uint8).data_ptr() % 64 + nbytes
    view = torch.frombuffer(raw, dtype=t.dtype, count=t.numel(), offset=start).view(t.shape)
    view.copy_(t)
    view._raw = raw  # keeps the memory alive
    return view


def call_args(emu, cache, caller_owned):
    emu.set_emulated_device(132, 9, 0)
    q, kcache, block_table, seqlens_k, scale, k_scale = inputs_for(cache, [100, 130], 2, 16,
                                                                   seed=3)
    meta, splits = emu.get_mla_metadata(seqlens_k, 32, 1)
    a = dict(q=q, kcache=kcache, seqlens_k=seqlens_k, block_table=block_table, scale=scale,
             meta=meta, splits=splits, k_scale=k_scale)
    if caller_owned:
        a.update(out=torch.zeros(2, 2, 16, 512, dtype=q.dtype), softmax_lse=torch.zeros(2, 16, 2),
                 workspace=workspace_for(emu, q, 1, meta, fill=0.0))
    return a


def as_list(cache, a):
    buffers = [a[k] for k in ("out", "softmax_lse", "workspace") if k in a]
    return forward_args(cache, a["q"], a["kcache"], 512, a["seqlens_k"], a["block_table"],
                        a["scale"], True, a["meta"], a["splits"], a["k_scale"], *buffers)


# (argument, misalignment, the fake sees it, message); `caller` marks the
# out variants' buffers, `fp8` k_scale.
FORWARD = [
    ("q", lambda t: off_by(t, 4), True, "q rows must be 16-byte aligned"),
    ("kcache", lambda t: off_by(t, 8), True, "kcache rows must be 16-byte aligned"),
    ("meta", lambda t: off_by(t, 8), True, "tile_scheduler_metadata must be 16-byte aligned"),
    ("seqlens_k", lambda t: foreign(t, 2), False, "seqlens_k must be 4-byte aligned"),
    ("block_table", lambda t: foreign(t, 1), False, "block_table must be 4-byte aligned"),
    ("splits", lambda t: foreign(t, 2), False, "num_splits must be 4-byte aligned"),
    ("k_scale", lambda t: foreign(t, 2), False, "k_scale must be 4-byte aligned"),
    ("out", lambda t: off_by(t, 4), True, "out must be 16-byte aligned"),
    ("softmax_lse", lambda t: off_by(t, 4), True, "softmax_lse must be 16-byte aligned"),
    ("workspace", lambda t: off_by(t, 4), True, "workspace must be 16-byte aligned"),
]
FORWARD_CASES = [(cache, caller_owned, *case) for cache in CACHES for caller_owned in (False, True)
                 for case in FORWARD
                 if (case[0] != "k_scale" or cache == "fp8")
                 and (caller_owned or case[0] not in ("out", "softmax_lse", "workspace"))]


@pytest.mark.parametrize("cache, caller_owned, name, misalign, fake_sees, message", FORWARD_CASES,
                         ids=[f"{c[0]}{' out' if c[1] else ''}: {c[2]}" for c in FORWARD_CASES])
def test_forward_refuses_misaligned(emu, cache, caller_owned, name, misalign, fake_sees, message):
    a = call_args(emu, cache, caller_owned)
    a[name] = misalign(a[name])
    before = {k: v.clone() for k, v in a.items() if isinstance(v, torch.Tensor)}
    op = forward_op(emu, cache, caller_owned)
    args = as_list(cache, a)
    emu.emulator_clear_launch_log()
    got = outcome(op, args)
    assert got[:2] == ("refused", "RuntimeError") and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == []
    for k, t in before.items():
        assert torch.equal(a[k], t), f"{k} changed"
    faked = fake_outcome(op, args)
    assert faked == got if fake_sees else faked[0] == "accepted", faked


@pytest.mark.parametrize("name, misalign, fake_sees, message", [
    ("seqlens_k", lambda t: foreign(t, 2), False, "seqlens_k must be 4-byte aligned"),
    ("meta", lambda t: off_by(t, 8), True, "tile_scheduler_metadata must be 16-byte aligned"),
    ("splits", lambda t: off_by(t, 4), True, "num_splits must be 16-byte aligned"),
], ids=["lengths", "plan rows", "split counts"])
def test_planner_refuses_misaligned(emu, name, misalign, fake_sees, message):
    emu.set_emulated_device(8, 9, 0)
    a = dict(seqlens_k=torch.tensor([100, 1000], dtype=torch.int32),
             meta=torch.zeros(8, 8, dtype=torch.int32), splits=torch.zeros(3, dtype=torch.int32))
    a[name] = misalign(a[name])
    # The lengths go to the allocating planner, the plan tensors to its out variant.
    op, args = ((emu.get_mla_metadata, (a["seqlens_k"], 16, 1)) if name == "seqlens_k" else
                (emu.get_mla_metadata_out, (a["seqlens_k"], 16, 1, a["meta"], a["splits"])))
    emu.emulator_clear_launch_log()
    got = outcome(op, args)
    assert got[:2] == ("refused", "RuntimeError") and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == []
    faked = fake_outcome(op, args)
    assert faked == got if fake_sees else faked[0] == "accepted", faked
