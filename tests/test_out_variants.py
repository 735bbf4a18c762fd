"""The out variants on the emulated library: `get_mla_metadata_out` writes
the plan into caller-owned tensors, `mha_fwd_kvcache_mla_out` (16-bit
cache) and `mha_fwd_kvcache_mla_fp8_out` (FP8 cache) the results into
caller-owned tensors with caller-owned scratch (the workspace). They give
exactly the allocating operators' results, refuse what those refuse and
their own wrong buffers (operator and fake alike), declare exactly what they
write (opcheck), and the workspace size of the host equals the package's."""

import json

import pytest
import torch

from fake_agreement import fake_outcome, outcome
from mla_reference import make_fp8_inputs, make_inputs

from conftest import load_tracing

CACHES = ["16-bit", "fp8"]


def inputs_for(cache, *args, **kwargs):
    """make_inputs (k_scale None) or make_fp8_inputs: q, kcache, block_table,
    seqlens_k, softmax scale, k_scale."""
    if cache == "fp8":
        return make_fp8_inputs(*args, **kwargs)
    return (*make_inputs(*args, **kwargs), None)


def forward_args(cache, q, kcache, head_size_v, seqlens_k, block_table, scale, causal, meta,
                 splits, k_scale, *buffers):
    """The arguments of the operator of the cache format, in its order (the
    caller's buffers last)."""
    if cache == "fp8":
        return [q, kcache, head_size_v, seqlens_k, block_table, scale, causal, meta, splits,
                k_scale, *buffers]
    return [q, kcache, None, head_size_v, seqlens_k, block_table, scale, causal, meta, splits,
            *buffers]


def forward_op(emu, cache, caller_owned):
    name = "mha_fwd_kvcache_mla" + ("_fp8" if cache == "fp8" else "")
    return getattr(emu, name + ("_out" if caller_owned else ""))


def plan_into(emu, seqlens_k, heads_per_k, heads_k, fill=-5):
    meta_shape = emu.get_mla_metadata(seqlens_k, heads_per_k, heads_k)[0].shape
    meta = torch.full(meta_shape, fill, dtype=torch.int32)
    splits = torch.full((seqlens_k.numel() + 1,), fill, dtype=torch.int32)
    emu.get_mla_metadata_out(seqlens_k, heads_per_k, heads_k, meta, splits)
    return meta, splits


def workspace_for(emu, q, heads_k, meta, fill=float("nan")):
    b, s, h = q.shape[:3]
    n = emu.mha_fwd_kvcache_mla_workspace_size(b, s, h, heads_k, meta.shape[0], 512)
    return torch.full((n,), fill)


@pytest.mark.parametrize("seqlens, query_len, heads_per_k, heads_k, causal", [
    ([0, 70, 700, 3000], 1, 16, 1, False),      # regrouped in place, split sequences
    ([130, 900, 5], 2, 16, 1, True),            # staged: query rows of 16 heads
    ([300, 64, 1200], 2, 8, 2, True),           # staged, two key heads
    ([500, 65], 3, 1, 4, True),                 # one query head per key head: in place
    ([2000, 7], 1, 128, 1, False),              # two groups of 64 heads
], ids=["len 1", "len 2 staged", "two key heads staged", "one head per key head",
        "128 heads"])
@pytest.mark.parametrize("own_workspace", [True, False], ids=["workspace", "no workspace"])
@pytest.mark.parametrize("cache", CACHES)
def test_results_equal_the_allocating_operators(emu, seqlens, query_len, heads_per_k, heads_k,
                                                causal, own_workspace, cache):
    emu.set_emulated_device(8, 9, 0)  # few partitions: long sequences are split
    q, kcache, block_table, seqlens_k, scale, k_scale = inputs_for(
        cache, seqlens, query_len, heads_per_k, heads_k, seed=len(seqlens) + query_len)
    planned = query_len * heads_per_k
    meta, splits = emu.get_mla_metadata(seqlens_k, planned, heads_k)
    meta_out, splits_out = plan_into(emu, seqlens_k, planned, heads_k)
    assert torch.equal(meta_out, meta) and torch.equal(splits_out, splits)
    want = forward_op(emu, cache, False)(*forward_args(
        cache, q, kcache, 512, seqlens_k, block_table, scale, causal, meta, splits, k_scale))
    out = torch.full_like(want[0], 7.0)
    lse = torch.full_like(want[1], 7.0)
    workspace = workspace_for(emu, q, heads_k, meta) if own_workspace else None
    assert forward_op(emu, cache, True)(*forward_args(
        cache, q, kcache, 512, seqlens_k, block_table, scale, causal, meta_out, splits_out,
        k_scale, out, lse, workspace)) is None
    assert torch.equal(out, want[0]) and torch.equal(lse, want[1])


def test_workspace_size_of_the_host_is_the_packages(emu):
    tracing = load_tracing()
    for args in [(1, 1, 16, 1, 8), (128, 1, 128, 1, 66), (3, 2, 16, 1, 8), (3, 2, 16, 2, 4),
                 (5, 3, 4, 4, 33), (0, 1, 16, 1, 132), (2, 2, 0, 1, 8), (7, 0, 16, 1, 8)]:
        assert emu.mha_fwd_kvcache_mla_workspace_size(*args, 512) == tracing.workspace_size(*args)
    # The figure of the issue: batch 128, 128 heads, 66 partitions.
    assert tracing.workspace_size(128, 1, 128, 1, 66) * 4 == 194 * 128 * 514 * 4


def _baseline(emu, cache="16-bit", query_len=2):
    emu.set_emulated_device(8, 9, 0)
    q, kcache, block_table, seqlens_k, scale, k_scale = inputs_for(cache, [100, 1000], query_len,
                                                                   16, seed=5)
    meta, splits = emu.get_mla_metadata(seqlens_k, query_len * 16, 1)
    out = torch.zeros(2, query_len, 16, 512, dtype=q.dtype)
    lse = torch.zeros(2, 16, query_len)
    return dict(q=q, kcache=kcache, head_size_v=512, seqlens_k=seqlens_k,
                block_table=block_table, softmax_scale=scale, is_causal=True,
                tile_scheduler_metadata=meta, num_splits=splits, k_scale=k_scale, out=out,
                softmax_lse=lse, workspace=workspace_for(emu, q, 1, meta, fill=0.0))


def _args(cache, a):
    return forward_args(cache, *(a[k] for k in ARGS))


ARGS = ("q", "kcache", "head_size_v", "seqlens_k", "block_table", "softmax_scale", "is_causal",
        "tile_scheduler_metadata", "num_splits", "k_scale", "out", "softmax_lse", "workspace")


def _set(**changes):
    def apply(a):
        for k, v in changes.items():
            a[k] = v(a)
    return apply


FORWARD_REFUSED = [
    ("out dtype", _set(out=lambda a: a["out"].float()), "out must have the dtype of q"),
    ("out device", _set(out=lambda a: a["out"].to("meta")), "out must be on the device of q"),
    ("out shape", _set(out=lambda a: a["out"][:, :1]),
     "out must have shape (batch_size, seqlen_q, num_heads, head_size_v) = [2, 2, 16, 512], "
     "got [2, 1, 16, 512]"),
    ("out strided", _set(out=lambda a: a["out"].transpose(1, 2).contiguous().transpose(1, 2)),
     "out must be contiguous"),
    ("lse dtype", _set(softmax_lse=lambda a: a["softmax_lse"].double()),
     "softmax_lse must have dtype float32"),
    ("lse shape", _set(softmax_lse=lambda a: a["softmax_lse"].transpose(1, 2).contiguous()),
     "softmax_lse must have shape (batch_size, num_heads, seqlen_q) = [2, 16, 2], got [2, 2, 16]"),
    ("workspace dtype", _set(workspace=lambda a: a["workspace"].double()),
     "workspace must have dtype float32"),
    ("workspace device", _set(workspace=lambda a: a["workspace"].to("meta")),
     "workspace must be on the device of q"),
    ("workspace strided", _set(workspace=lambda a: torch.zeros(2 * a["workspace"].numel())[::2]),
     "workspace must be contiguous"),
    ("workspace one short", _set(workspace=lambda a: a["workspace"][:-1].clone()),
     "workspace must have at least"),
    ("lse device", _set(softmax_lse=lambda a: a["softmax_lse"].to("meta")),
     "softmax_lse must be on the device of q"),
    ("seqlens_k before out", _set(seqlens_k=lambda a: a["seqlens_k"][:1],
                                  out=lambda a: a["out"].float()),
     "seqlens_k must have shape (batch_size)"),
]
CACHE_REFUSED = {
    # Each operator's own checks come first, in its order.
    "16-bit": [
        ("dtype mismatch first", _set(q=lambda a: a["q"].half(), out=lambda a: a["out"].float()),
         "query and key must have the same dtype"),
        ("plan width before workspace", _set(
            tile_scheduler_metadata=lambda a: torch.zeros(4, 7, dtype=torch.int32),
            workspace=lambda a: a["workspace"][:1].clone()),
         "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"),
    ],
    "fp8": [
        # A float16 query is the FP8 operator's too: out must follow it.
        ("out follows an fp16 q", _set(q=lambda a: a["q"].half()), "out must have the dtype of q"),
        ("plan width before workspace", _set(
            tile_scheduler_metadata=lambda a: torch.zeros(4, 7, dtype=torch.int32),
            workspace=lambda a: a["workspace"][:1].clone()),
         "tile_scheduler_metadata must have shape (num_partitions, 8)"),
    ],
}
REFUSED_CASES = [(cache, *case) for cache in CACHES
                 for case in FORWARD_REFUSED + CACHE_REFUSED[cache]]


@pytest.mark.parametrize("cache, name, mutate, message", REFUSED_CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in REFUSED_CASES])
def test_forward_out_refusals_agree_with_the_fake(emu, cache, name, mutate, message):
    a = _baseline(emu, cache)
    mutate(a)
    before = {k: v.clone() for k, v in a.items()
              if isinstance(v, torch.Tensor) and v.device.type == "cpu"}
    args = _args(cache, a)
    op = forward_op(emu, cache, True)
    emu.emulator_clear_launch_log()
    got = outcome(op, args)
    assert got[0] == "refused" and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == []
    for k, t in before.items():
        assert torch.equal(a[k], t), f"{k} changed"
    assert fake_outcome(op, args) == got


PLAN_REFUSED = [
    ("plan dtype", lambda m, s: (m.long(), s), "tile_scheduler_metadata must have dtype int32"),
    ("plan rows", lambda m, s: (m[:-1], s),
     "tile_scheduler_metadata must have shape (num_partitions, TileSchedulerMetaDataSize) = [8, 8]"),
    ("plan device", lambda m, s: (m.to("meta"), s),
     "tile_scheduler_metadata must be on the device of seqlens_k"),
    ("splits length", lambda m, s: (m, s[:-1]),
     "num_splits must have shape (batch_size + 1) = [3], got [2]"),
    ("splits strided", lambda m, s: (m, torch.zeros(6, dtype=torch.int32)[::2]),
     "num_splits must be contiguous"),
]


@pytest.mark.parametrize("name, change, message", PLAN_REFUSED, ids=[c[0] for c in PLAN_REFUSED])
def test_plan_out_refusals_agree_with_the_fake(emu, name, change, message):
    emu.set_emulated_device(8, 9, 0)
    seqlens_k = torch.tensor([100, 1000], dtype=torch.int32)
    meta, splits = change(torch.zeros(8, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32))
    args = (seqlens_k, 16, 1, meta, splits)
    emu.emulator_clear_launch_log()
    got = outcome(emu.get_mla_metadata_out, args)
    assert got[0] == "refused" and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == []
    assert fake_outcome(emu.get_mla_metadata_out, args) == got


@pytest.mark.parametrize("query_len", [1, 2])
@pytest.mark.parametrize("cache", CACHES)
def test_opcheck(emu, query_len, cache):
    # The write marks against what the operators write, the fakes against the
    # operators, and traced (AOT, functionalized) calls against eager.
    a = _baseline(emu, cache, query_len)
    checks = ("test_schema", "test_autograd_registration", "test_faketensor",
              "test_aot_dispatch_static", "test_aot_dispatch_dynamic")
    if cache == "16-bit":
        meta = torch.zeros_like(a["tile_scheduler_metadata"])
        splits = torch.zeros_like(a["num_splits"])
        torch.library.opcheck(emu.get_mla_metadata_out.default,
                              (a["seqlens_k"], 16 * query_len, 1, meta, splits), test_utils=checks)
    op = forward_op(emu, cache, True).default
    if cache == "16-bit":
        torch.library.opcheck(op, _args(cache, a), test_utils=checks)
        return
    # test_schema compares inputs through arithmetic PyTorch's CPU kernels do
    # not have for float8_e4m3fn: the same comparison by hand, on the bytes.
    torch.library.opcheck(op, _args(cache, a), test_utils=checks[1:])
    marked = [arg.name for arg in op._schema.arguments if arg.alias_info and arg.alias_info.is_write]
    assert marked == ["out", "softmax_lse", "workspace"]

    def raw(t):
        return t.view(torch.uint8) if t.dtype == torch.float8_e4m3fn else t

    before = {k: raw(v).clone() for k, v in a.items() if isinstance(v, torch.Tensor)}
    op(*_args(cache, a))
    for k, t in before.items():
        assert torch.equal(raw(a[k]), t) != (k in marked), k


@pytest.mark.parametrize("cache", CACHES)
def test_compiled_step_on_caller_buffers_matches_eager(emu, cache):
    # fullgraph: the out variants' declared writes are functionalized by
    # PyTorch itself; the compiled step writes the same results.
    a = _baseline(emu, cache)
    forward = forward_op(emu, cache, True)

    def step(q, kcache, seqlens_k, block_table, k_scale, meta, splits, out, lse, workspace):
        emu.get_mla_metadata_out(seqlens_k, 32, 1, meta, splits)
        forward(*forward_args(cache, q, kcache, 512, seqlens_k, block_table, 0.05, True, meta,
                              splits, k_scale, out, lse, workspace))
        return out, lse

    def buffers():
        return (torch.zeros_like(a["tile_scheduler_metadata"]), torch.zeros_like(a["num_splits"]),
                torch.zeros_like(a["out"]), torch.zeros_like(a["softmax_lse"]),
                torch.zeros_like(a["workspace"]))

    inputs = (a["q"], a["kcache"], a["seqlens_k"], a["block_table"], a["k_scale"])
    want = step(*inputs, *buffers())
    got_buffers = buffers()
    got = torch.compile(step, fullgraph=True, backend="aot_eager")(*inputs, *got_buffers)
    assert torch.equal(got[0], want[0]) and torch.equal(got[1], want[1])
    assert torch.equal(got_buffers[2], want[0])  # written into the caller's tensor
