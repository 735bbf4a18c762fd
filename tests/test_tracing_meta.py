"""The fakes on the meta device, as the GPU library's fakes run them on a
machine without a GPU (no device reports properties): a call whose tensors
are all on meta is traced like the device's (meta results of the operator's
shapes); CPU tensors, or meta mixed with device tensors, are refused as the
operator refuses them. The planner's multiprocessor count, which sets the
plan's row count, comes from the device of `seqlens_k`, for meta tensors
from the current GPU where one is present, else from
set_trace_multiprocessor_count."""

import pytest
import torch

from conftest import load_tracing

META = dict(device="meta")


@pytest.fixture
def tracing():
    t = load_tracing()
    yield t
    t.set_trace_multiprocessor_count(None)


def gpu_fakes(tracing, present=None):
    """The GPU library's fakes; `present`: the (multiprocessors, major, minor)
    of the current GPU, None for a machine without one."""
    return tracing.make_fakes("cuda", lambda device: present if device.type == "cuda" else None)


def forward_args(device="meta", kcache_device=None, batch=3, query_len=2, heads=32):
    i32 = dict(dtype=torch.int32, device=device)
    return [torch.empty(batch, query_len, heads, 576, dtype=torch.bfloat16, device=device),
            torch.empty(9, 64, 1, 576, dtype=torch.bfloat16, device=kcache_device or device),
            None, 512, torch.empty(batch, **i32), torch.empty(batch, 4, **i32), 0.04, True,
            torch.empty(66, 8, **i32), torch.empty(batch + 1, **i32)]


def test_forward_on_meta_gives_the_operators_shapes(tracing):
    out, lse = gpu_fakes(tracing)["mha_fwd_kvcache_mla"](*forward_args())
    assert out.device.type == "meta" and out.shape == (3, 2, 32, 512)
    assert out.dtype == torch.bfloat16 and out.is_contiguous()
    assert lse.shape == (3, 32, 2) and lse.dtype == torch.float32


@pytest.mark.parametrize("args, message", [
    (forward_args(device="cpu"), "q must be on CUDA"),
    # Meta is a device only for a call all on meta.
    (forward_args(kcache_device="cpu"), "q must be on CUDA"),
], ids=["cpu tensors", "meta query, cpu cache"])
def test_forward_refuses_what_the_operator_refuses(tracing, args, message):
    with pytest.raises(RuntimeError) as err:
        gpu_fakes(tracing)["mha_fwd_kvcache_mla"](*args)
    assert str(err.value).splitlines()[0] == message


def test_planner_count_comes_from_the_trace_setting_without_a_gpu(tracing):
    plan = gpu_fakes(tracing)["get_mla_metadata"]
    seqlens_k = torch.empty(5, dtype=torch.int32, **META)
    with pytest.raises(RuntimeError, match=r"set_trace_multiprocessor_count\(n\) first"):
        plan(seqlens_k, 16, 1)
    tracing.set_trace_multiprocessor_count(114)
    meta, splits = plan(seqlens_k, 128, 2)  # 114 // 2 multiprocessors per key head, 2 groups
    assert meta.device.type == "meta" and meta.shape == (28, 8) and splits.shape == (6,)


def test_planner_count_comes_from_the_current_gpu_where_present(tracing):
    tracing.set_trace_multiprocessor_count(114)  # the device's count wins
    meta, _ = gpu_fakes(tracing, present=(132, 9, 0))["get_mla_metadata"](
        torch.empty(5, dtype=torch.int32, **META), 64, 1)
    assert meta.shape == (132, 8)


def test_planner_refuses_cpu_lengths(tracing):
    with pytest.raises(RuntimeError) as err:
        gpu_fakes(tracing)["get_mla_metadata"](torch.zeros(5, dtype=torch.int32), 64, 1)
    assert str(err.value).splitlines()[0] == "seqlens_k must be on CUDA"
