"""Every check of the forward operator, with its exact message and in its
order; a refused call launches nothing and leaves its inputs as they were."""

import json

import pytest
import torch

from fake_agreement import fake_outcome, outcome
from mla_reference import make_inputs

GENERIC = ("  (Could this error message be improved?  If so, please report an enhancement request "
           "to PyTorch.)")


def generic(cond):
    return f"Expected {cond} to be true, but got false." + GENERIC


def baseline(emu):
    emu.set_emulated_device(132, 9, 0)
    q, kcache, block_table, seqlens_k, scale = make_inputs([100], 1, 16)
    meta, splits = emu.get_mla_metadata(seqlens_k, 16, 1)
    return dict(q=q, kcache=kcache, vcache=None, head_size_v=512, seqlens_k=seqlens_k,
                block_table=block_table, softmax_scale=scale, is_causal=False,
                tile_scheduler_metadata=meta, num_splits=splits)


ARGS = ("q", "kcache", "vcache", "head_size_v", "seqlens_k", "block_table", "softmax_scale",
        "is_causal", "tile_scheduler_metadata", "num_splits")


def call(emu, a):
    return emu.mha_fwd_kvcache_mla(*[a[k] for k in ARGS])


def meta_like(t):
    return torch.empty_like(t, device="meta")


def strided_last(t):
    wide = torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)
    return wide[..., ::2]


def with_(**changes):
    def apply(a):
        for k, v in changes.items():
            a[k] = v(a) if callable(v) else v
    return apply


def resized_q_and_k(head_size, dtype=None):
    def apply(a):
        dt = dtype or a["q"].dtype
        a["q"] = torch.zeros(*a["q"].shape[:3], head_size, dtype=dt)
        a["kcache"] = torch.zeros(*a["kcache"].shape[:3], head_size, dtype=dt)
    return apply


def device(props):
    def apply(a, emu):
        emu.set_emulated_device(*props)
    return apply


CASES = [
    ("compute capability 8.9", device((132, 8, 9)), generic("is_sm90")),
    ("compute capability 10.0", device((132, 10, 0)), generic("is_sm90")),
    ("dtype mismatch", with_(q=lambda a: a["q"].half()), "query and key must have the same dtype"),
    ("q device", with_(q=lambda a: meta_like(a["q"])), "q must be on CUDA"),
    ("kcache device", with_(kcache=lambda a: meta_like(a["kcache"])), "kcache must be on CUDA"),
    ("vcache device", with_(vcache=lambda a: meta_like(a["kcache"][..., :512])), "vcache must be on CUDA"),
    ("q last stride", with_(q=lambda a: strided_last(a["q"])), "Input tensor must have contiguous last dimension"),
    ("kcache last stride", with_(kcache=lambda a: strided_last(a["kcache"])),
     "Input tensor must have contiguous last dimension"),
    ("vcache last stride", with_(vcache=lambda a: strided_last(a["kcache"][..., :512])),
     "Input tensor must have contiguous last dimension"),
    ("block_table device", with_(block_table=lambda a: meta_like(a["block_table"])), "block_table must be on CUDA"),
    ("block_table dtype", with_(block_table=lambda a: a["block_table"].long()),
     "block_table must have dtype torch.int32"),
    ("block_table last stride", with_(block_table=lambda a: strided_last(a["block_table"])),
     "block_table must have contiguous last dimension"),
    ("q rank", with_(q=lambda a: a["q"][0]), "q must have shape (batch_size, seqlen_q, num_heads, head_size)"),
    ("head size", resized_q_and_k(570), "head_size should be a multiple of 8"),
    ("value head size", with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    ("empty batch", with_(q=lambda a: a["q"][:0], block_table=lambda a: a["block_table"][:0],
                          seqlens_k=lambda a: a["seqlens_k"][:0]), "batch size must be postive"),
    # An odd head size is reported before the empty batch.
    ("odd head size, empty batch", with_(q=lambda a: torch.zeros(0, 1, 16, 570, dtype=a["q"].dtype)),
     "head_size should be a multiple of 8"),
    ("heads do not divide", with_(kcache=lambda a: torch.zeros(4, 64, 3, 576, dtype=a["q"].dtype)),
     "Number of heads in key/value must divide number of heads in query"),
    ("no key heads", with_(kcache=lambda a: torch.zeros(4, 64, 0, 576, dtype=a["q"].dtype)),
     "Number of heads in key/value must divide number of heads in query"),
    # Ranks the extents below could not be read from, named before any use.
    ("block_table rank 1", with_(block_table=lambda a: a["block_table"][0]),
     "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got 1"),
    ("kcache rank 3", with_(kcache=lambda a: a["kcache"][0]),
     "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), got 3"),
    ("kcache rank 5", with_(kcache=lambda a: a["kcache"][None]),
     "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), got 5"),
    ("negative value head size", with_(head_size_v=-512), "head_size_v must not be negative, got -512"),
    ("kcache head size", with_(kcache=lambda a: a["kcache"][..., :512]),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache shape", with_(vcache=lambda a: a["kcache"][:, :, :, :256]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table rows", with_(block_table=lambda a: torch.zeros(2, 4, dtype=torch.int32)),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens dtype", with_(seqlens_k=lambda a: a["seqlens_k"].long()), "seqlens_k must have dtype int32"),
    ("seqlens dtype before contiguity",
     with_(seqlens_k=lambda a: torch.zeros(2, dtype=torch.int64)[::2]), "seqlens_k must have dtype int32"),
    ("seqlens device", with_(seqlens_k=lambda a: meta_like(a["seqlens_k"])), "seqlens_k must be on CUDA"),
    ("seqlens contiguity", with_(seqlens_k=lambda a: torch.zeros(4, dtype=torch.int32)[::2]),
     "seqlens_k must be contiguous"),
    ("seqlens length", with_(seqlens_k=lambda a: torch.zeros(2, dtype=torch.int32)),
     "seqlens_k must have shape (batch_size)"),
    ("plan dtype", with_(tile_scheduler_metadata=lambda a: torch.zeros(4, 7)),
     "tile_scheduler_metadata must have dtype int32"),
    ("plan width", with_(tile_scheduler_metadata=lambda a: torch.zeros(4, 7, dtype=torch.int32)),
     generic("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
    ("plan device", with_(tile_scheduler_metadata=lambda a: meta_like(a["tile_scheduler_metadata"])),
     "tile_scheduler_metadata must be on CUDA"),
    ("plan contiguity", with_(tile_scheduler_metadata=lambda a: torch.zeros(8, 4, dtype=torch.int32).t()),
     "tile_scheduler_metadata must be contiguous"),
    ("splits dtype", with_(num_splits=lambda a: a["num_splits"].long()), "num_splits must have dtype int32"),
    ("splits device", with_(num_splits=lambda a: meta_like(a["num_splits"])), "num_splits must be on CUDA"),
    ("splits contiguity", with_(num_splits=lambda a: torch.zeros(4, dtype=torch.int32)[::2]),
     "num_splits must be contiguous"),
    ("splits too short", with_(num_splits=lambda a: a["num_splits"][:1].clone()),
     "num_splits must have at least batch_size + 1 (2) entries, got 1"),
    # A plan of the wrong width is reported before the head size.
    ("head size 512 and plan width", lambda a: (resized_q_and_k(512)(a), a.update(
        tile_scheduler_metadata=torch.zeros(4, 7, dtype=torch.int32))),
     generic("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize")),
    ("head size 512", resized_q_and_k(512), generic("head_size == 576")),
    ("float32", resized_q_and_k(576, torch.float32), "Unsupported tensor dtype for query"),
    # What the launchers cannot run.
    ("value head size 256", with_(head_size_v=256), "mha_fwd_kvcache_mla supports head_size_v == 512 only, got 256"),
    ("page size 32", with_(kcache=lambda a: a["kcache"].reshape(-1, 32, 1, 576)),
     "mha_fwd_kvcache_mla supports page_block_size == 64 only, got 32"),
    ("separate value cache", with_(vcache=lambda a: a["kcache"][..., :512].clone()),
     "vcache must start at the data of kcache"),
    ("value cache with other strides", with_(vcache=lambda a: a["kcache"].as_strided(
        (a["kcache"].shape[0], 64, 1, 512), (64 * 512, 512, 512, 1))),
     "vcache must have the block, token and head strides of kcache"),
    # The alignments: tests/test_alignment.py.
    ("plan without rows", with_(tile_scheduler_metadata=lambda a: torch.zeros(0, 8, dtype=torch.int32)),
     "tile_scheduler_metadata has no rows"),
    ("plan of 161 rows", with_(tile_scheduler_metadata=lambda a: torch.zeros(161, 8, dtype=torch.int32)),
     "tile_scheduler_metadata has 161 rows; at most 160 partitions are supported"),
]


@pytest.mark.parametrize("name, mutate, message", CASES, ids=[c[0] for c in CASES])
def test_refused(emu, name, mutate, message):
    a = baseline(emu)
    if mutate.__code__.co_argcount == 2:
        mutate(a, emu)
    else:
        mutate(a)
    snapshot = {k: v.clone() for k, v in a.items()
                if isinstance(v, torch.Tensor) and v.device.type == "cpu"}
    emu.emulator_clear_launch_log()
    try:
        with pytest.raises(RuntimeError) as err:
            call(emu, a)
        first_line = str(err.value).splitlines()[0]
        assert first_line.startswith(message), first_line
        assert json.loads(emu.emulator_launch_log()) == [], "a refused call launched kernels"
        for k, before in snapshot.items():
            assert torch.equal(a[k], before), f"{k} changed"
        # The fake refuses it alike: same error type, same first line.
        args = [a[k] for k in ARGS]
        assert fake_outcome(emu.mha_fwd_kvcache_mla, args) == outcome(emu.mha_fwd_kvcache_mla, args)
    finally:
        emu.set_emulated_device(132, 9, 0)


def test_baseline_is_accepted(emu):
    out, lse = call(emu, baseline(emu))
    assert out.shape == (1, 1, 16, 512) and lse.shape == (1, 16, 1)


def _empty_table(a):
    a["seqlens_k"] = torch.zeros(1, dtype=torch.int32)
    a["block_table"] = torch.zeros(1, 0, dtype=torch.int32)
    a["tile_scheduler_metadata"], a["num_splits"] = None, None  # planned below


ACCEPTED = [
    ("no query heads", with_(q=lambda a: torch.zeros(1, 1, 0, 576, dtype=a["q"].dtype))),
    ("no query heads, query length 3", with_(q=lambda a: torch.zeros(1, 3, 0, 576, dtype=a["q"].dtype))),
    ("query length 0", with_(q=lambda a: torch.zeros(1, 0, 16, 576, dtype=a["q"].dtype))),
    ("empty block table, key length 0", _empty_table),
    ("every other head of 32", with_(q=lambda a: torch.cat([a["q"], a["q"]], 2)[:, :, ::2])),
    ("batch slice", with_(q=lambda a: torch.cat([a["q"], a["q"]], 0)[1:])),
    # A query stored (query_len, batch): the regrouping copies it.
    ("query positions outermost", lambda a: a.update(
        q=torch.zeros(2, 1, 16, 576, dtype=a["q"].dtype).transpose(0, 1), is_causal=True)),
    ("causal, query length 1", with_(is_causal=True)),
    ("separate value view", with_(vcache=lambda a: a["kcache"][..., :512])),
]


@pytest.mark.parametrize("name, mutate", ACCEPTED, ids=[c[0] for c in ACCEPTED])
def test_accepted_edges_agree_with_the_fake(emu, name, mutate):
    # Inputs at the edges the operator accepts: the fake accepts them too and
    # gives results of the operator's shapes, strides and dtypes.
    a = baseline(emu)
    mutate(a)
    if a["tile_scheduler_metadata"] is None:
        a["tile_scheduler_metadata"], a["num_splits"] = emu.get_mla_metadata(a["seqlens_k"], 16, 1)
    args = [a[k] for k in ARGS]
    got = outcome(emu.mha_fwd_kvcache_mla, args)
    assert got[0] == "accepted", got
    assert fake_outcome(emu.mha_fwd_kvcache_mla, args) == got
    q = a["q"]
    b, s, h = q.shape[:3]
    assert [m[0] for m in got[1]] == [(b, s, h, 512), (b, h, s)]
