"""Host misuse the argument checks refuse before anything is allocated or
launched, with a RuntimeError whose first line names the argument: buffers
that share memory with what the call writes or reads, tensors of another
device than the query's (the planner: the lengths'), workspace sizes past
64 bits, and refused element types worded as Python prints them, the same by
the operators and by their fakes."""

import json

import pytest
import torch

from conftest import load_tracing
from fake_agreement import fake_outcome, outcome
from test_out_variants import CACHES, forward_args, forward_op, inputs_for, workspace_for
from torch._subclasses.fake_tensor import FakeTensorMode


def out_call(emu, cache, query_len=2):
    """The arguments of an out variant whose buffers are all valid (query
    length 2 with 16 query heads per key head: the results are staged)."""
    emu.set_emulated_device(8, 9, 0)
    q, kcache, block_table, seqlens_k, scale, k_scale = inputs_for(cache, [100, 1000], query_len,
                                                                   16, seed=2)
    meta, splits = emu.get_mla_metadata(seqlens_k, query_len * 16, 1)
    return dict(q=q, kcache=kcache, seqlens_k=seqlens_k, block_table=block_table, scale=scale,
                meta=meta, splits=splits, k_scale=k_scale,
                out=torch.zeros(2, query_len, 16, 512, dtype=q.dtype),
                softmax_lse=torch.zeros(2, 16, query_len),
                workspace=workspace_for(emu, q, 1, meta, fill=0.0))


def as_list(cache, a):
    return forward_args(cache, a["q"], a["kcache"], 512, a["seqlens_k"], a["block_table"],
                        a["scale"], True, a["meta"], a["splits"], a["k_scale"], a["out"],
                        a["softmax_lse"], a["workspace"])


def inside(t, shape, dtype, offset=0):
    """A contiguous tensor of `shape` and `dtype` over t's memory from
    element `offset` (of `dtype`) on."""
    flat = t.reshape(-1).view(dtype)
    n = 1
    for e in shape:
        n *= e
    return flat[offset:offset + n].view(shape)


def staging_start(a):
    """The first float32 of the workspace's staging area (after the partials)."""
    b, s, h = a["q"].shape[:3]
    partials = (b + a["meta"].shape[0]) * s * h * (512 + 2)
    return (partials + 3) // 4 * 4


def lengths_in_a_wider_buffer(a):
    """seqlens_k as the head of an int32 buffer that softmax_lse then covers."""
    buf = torch.zeros(a["softmax_lse"].numel(), dtype=torch.int32)
    buf[:2] = a["seqlens_k"]
    a["seqlens_k"] = buf[:2]
    a["softmax_lse"] = buf.view(torch.float32).view(a["softmax_lse"].shape)


# name -> (change, caches, first line): each writes over what the call
# writes or reads.
OVERLAPS = {
    "out over softmax_lse": (
        lambda a: a.update(softmax_lse=inside(a["out"], a["softmax_lse"].shape, torch.float32)),
        CACHES, "out must not overlap softmax_lse: the operator writes out and writes softmax_lse"),
    "out in the staging area": (
        lambda a: a.update(out=inside(a["workspace"], a["out"].shape, a["q"].dtype,
                                      2 * staging_start(a))),
        CACHES, "out must not overlap workspace: the operator writes out and writes workspace"),
    "softmax_lse at the workspace's head": (
        lambda a: a.update(softmax_lse=inside(a["workspace"], a["softmax_lse"].shape,
                                              torch.float32)),
        CACHES, "softmax_lse must not overlap workspace"),
    "out over q": (
        lambda a: a.update(out=inside(a["q"], a["out"].shape, a["q"].dtype)),
        CACHES, "out must not overlap q: the operator writes out and reads q"),
    "workspace on the cache": (
        lambda a: a.update(workspace=inside(a["kcache"], a["workspace"].shape, torch.float32)),
        ["16-bit"], "workspace must not overlap kcache: the operator writes workspace and reads "
                    "kcache"),
    "out on the cache": (
        lambda a: a.update(out=inside(a["kcache"], a["out"].shape, a["q"].dtype)),
        ["fp8"], "out must not overlap kcache"),
    "softmax_lse over seqlens_k": (lengths_in_a_wider_buffer, CACHES,
                                   "softmax_lse must not overlap seqlens_k"),
    "workspace over the plan": (
        lambda a: a.update(meta=inside(a["workspace"], a["meta"].shape, torch.int32)),
        CACHES, "workspace must not overlap tile_scheduler_metadata"),
    "workspace over k_scale": (
        lambda a: a.update(k_scale=a["workspace"][-1:]),
        ["fp8"], "workspace must not overlap k_scale"),
}
OVERLAP_CASES = [(cache, name) for name, (_, caches, _) in OVERLAPS.items() for cache in caches]


@pytest.mark.parametrize("cache, name", OVERLAP_CASES, ids=[f"{c}: {n}" for c, n in OVERLAP_CASES])
def test_forward_out_refuses_shared_memory(emu, cache, name):
    change, _, message = OVERLAPS[name]
    a = out_call(emu, cache)
    meta_values = a["meta"].clone()
    change(a)
    if a["meta"].data_ptr() != meta_values.data_ptr():
        a["meta"].copy_(meta_values)
    before = {k: v.clone() for k, v in a.items() if isinstance(v, torch.Tensor)}
    op = forward_op(emu, cache, True)
    args = as_list(cache, a)
    emu.emulator_clear_launch_log()
    got = outcome(op, args)
    assert got[:2] == ("refused", "RuntimeError") and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == [], "refused after a launch"
    for k, t in before.items():
        assert torch.equal(a[k], t), f"{k} changed"
    assert fake_outcome(op, args) == got


def _plan_over_splits():
    buf = torch.zeros(64, dtype=torch.int32)
    return torch.tensor([100, 1000], dtype=torch.int32), buf.view(8, 8), buf[60:63]


def _splits_over_lengths():
    buf = torch.zeros(3, dtype=torch.int32)
    buf[:2] = torch.tensor([100, 1000])
    return buf[:2], torch.zeros(8, 8, dtype=torch.int32), buf


@pytest.mark.parametrize("make, message", [
    (_plan_over_splits, "tile_scheduler_metadata must not overlap num_splits"),
    (_splits_over_lengths,
     "num_splits must not overlap seqlens_k: the operator writes num_splits and reads seqlens_k"),
], ids=["plan over splits", "splits over lengths"])
def test_plan_out_refuses_shared_memory(emu, make, message):
    emu.set_emulated_device(8, 9, 0)
    seqlens_k, meta, splits = make()
    args = (seqlens_k, 16, 1, meta, splits)
    emu.emulator_clear_launch_log()
    got = outcome(emu.get_mla_metadata_out, args)
    assert got[:2] == ("refused", "RuntimeError") and got[2].startswith(message), got
    assert json.loads(emu.emulator_launch_log()) == []
    assert fake_outcome(emu.get_mla_metadata_out, args) == got


# Emulated device 1 holds the tensors emulator_tensor_on_device makes.
ON_DEVICE_1 = "cpu (emulated device 1)"
DEVICES = [
    ("kcache", "kcache must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("block_table", "block_table must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("seqlens_k", "seqlens_k must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("meta", "tile_scheduler_metadata must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("splits", "num_splits must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("k_scale", "k_scale must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("out", "out must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("softmax_lse", "softmax_lse must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("workspace", "workspace must be on the device of q (cpu), got " + ON_DEVICE_1),
    ("q", f"kcache must be on the device of q ({ON_DEVICE_1}), got cpu"),
]
DEVICE_CASES = [(cache, *case) for cache in CACHES for case in DEVICES
                if case[0] != "k_scale" or cache == "fp8"]


@pytest.mark.parametrize("cache, name, message", DEVICE_CASES,
                         ids=[f"{c[0]}: {c[1]}" for c in DEVICE_CASES])
def test_forward_refuses_tensors_of_another_device(emu, cache, name, message):
    a = out_call(emu, cache)
    a[name] = emu.emulator_tensor_on_device(a[name], 1)
    for caller_owned in (False, True):
        if not caller_owned and name in ("out", "softmax_lse", "workspace"):
            continue
        args = as_list(cache, a) if caller_owned else as_list(cache, a)[:-3]
        emu.emulator_clear_launch_log()
        got = outcome(forward_op(emu, cache, caller_owned), args)
        assert got[:2] == ("refused", "RuntimeError") and got[2] == message, got
        assert json.loads(emu.emulator_launch_log()) == []


def test_planner_refuses_plan_tensors_of_another_device(emu):
    emu.set_emulated_device(8, 9, 0)
    seqlens_k = torch.tensor([100, 1000], dtype=torch.int32)
    meta = emu.emulator_tensor_on_device(torch.zeros(8, 8, dtype=torch.int32), 1)
    got = outcome(emu.get_mla_metadata_out, (seqlens_k, 16, 1, meta,
                                             torch.zeros(3, dtype=torch.int32)))
    assert got == ("refused", "RuntimeError", "tile_scheduler_metadata must be on the device of "
                   f"seqlens_k (cpu), got {ON_DEVICE_1}")
    # Lengths on device 1 plan for device 1 (its multiprocessors: 4 rows).
    emu.set_emulated_device(4, 9, 0, 1)
    try:
        meta, splits = emu.get_mla_metadata(emu.emulator_tensor_on_device(seqlens_k, 1), 16, 1)
        assert meta.shape == (4, 8) and splits.shape == (3,)
    finally:
        emu.set_emulated_device(132, 9, 0, 1)


def test_fakes_refuse_tensors_of_another_device():
    # The GPU library's fakes on fake CUDA tensors of two devices: the same
    # words as the host's.
    fakes = load_tracing().make_fakes("cuda", lambda device: (132, 9, 0))
    with FakeTensorMode():
        q = torch.empty(1, 1, 16, 576, dtype=torch.bfloat16, device="cuda:0")
        kcache = torch.empty(2, 64, 1, 576, dtype=torch.bfloat16, device="cuda:1")
        int32 = dict(dtype=torch.int32, device="cuda:0")
        args = [q, kcache, None, 512, torch.empty(1, **int32), torch.empty(1, 2, **int32), 0.1,
                False, torch.empty(2, 8, **int32), torch.empty(2, **int32)]
        with pytest.raises(RuntimeError) as err:
            fakes["mha_fwd_kvcache_mla"](*args)
    assert str(err.value).splitlines()[0] == (
        "kcache must be on the device of q (cuda:0), got cuda:1")


@pytest.mark.parametrize("sizes, message", [
    ((2**31, 2**31, 2**31, 1, 160, 512), "the workspace of batch_size = 2147483648"),
    ((2**62, 1, 1, 1, 1, 512), "the workspace of batch_size = 4611686018427387904"),
    ((2**40, 2**12, 128, 1, 160, 512), "the workspace of"),
    ((-1, 1, 16, 1, 8, 512), "batch_size must not be negative, got -1"),
    ((1, 1, 16, 0, 8, 512), "num_heads_k must be positive, got 0"),
    ((1, 1, 16, 1, 8, -512), "head_size_v must not be negative, got -512"),
], ids=["2^31 each", "2^62 sequences", "2^40 sequences", "negative batch", "no key heads",
        "negative head size"])
def test_workspace_size_refuses_what_64_bits_cannot_count(emu, sizes, message):
    with pytest.raises(RuntimeError) as err:
        emu.mha_fwd_kvcache_mla_workspace_size(*sizes)
    assert str(err.value).splitlines()[0].startswith(
        "mha_fwd_kvcache_mla_workspace_size: " + message), str(err.value)


def test_workspace_size_counts_to_the_edge_of_64_bits(emu):
    # The largest counts still in range are the Python twin's.
    tracing = load_tracing()
    for sizes in [(2**31 - 161, 2**10, 2**10, 1, 160), (2**20, 1, 2**20, 2**10, 8)]:
        assert emu.mha_fwd_kvcache_mla_workspace_size(*sizes, 512) == tracing.workspace_size(*sizes)


# Refused element types, printed as Python prints them, by the operators and
# the fakes alike.
DTYPES = [torch.float8_e5m2fnuz, torch.float8_e5m2, torch.uint64, torch.uint16, torch.int64,
          torch.float64, torch.complex64, torch.bool, torch.bfloat16]
DTYPE_ARGS = {
    "kcache": lambda a, dt: torch.zeros(a["kcache"].shape, dtype=dt),
    "k_scale": lambda a, dt: torch.zeros(1, dtype=dt),
    "q": lambda a, dt: torch.zeros(a["q"].shape, dtype=dt),
}
DTYPE_MESSAGES = {
    "kcache": "kcache must have dtype torch.float8_e4m3fn, got {}",
    "k_scale": "k_scale must have dtype torch.float32, got {}",
    "q": "q must have dtype torch.bfloat16 or torch.float16, got {}",
}
DTYPE_CASES = [(name, dt) for name in DTYPE_ARGS for dt in DTYPES
               if not (name == "q" and dt == torch.bfloat16)]


@pytest.mark.parametrize("name, dtype", DTYPE_CASES, ids=[f"{n} {d}" for n, d in DTYPE_CASES])
def test_refused_dtypes_are_worded_as_python_prints_them(emu, name, dtype):
    a = out_call(emu, "fp8", query_len=1)
    if name == "k_scale" and dtype == torch.float32:
        pytest.skip("accepted")
    a[name] = DTYPE_ARGS[name](a, dtype)
    args = as_list("fp8", a)[:-3]
    got = outcome(emu.mha_fwd_kvcache_mla_fp8, args)
    assert got == ("refused", "RuntimeError", DTYPE_MESSAGES[name].format(dtype)), got
    assert fake_outcome(emu.mha_fwd_kvcache_mla_fp8, args) == got
