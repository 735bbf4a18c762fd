"""What tracing (torch.compile, torch.export, FakeTensor) needs to know about
the operators: the shapes of their results, what they refuse, and what they
write.

Fake implementations. Each fake refuses exactly what its operator refuses,
with the operator's first line, in the operator's order, and accepts the
rest (tests/test_forward_checks.py, tests/test_metadata.py, tests/test_fp8.py
and tests/test_out_variants.py run their tables over both). They are written here on tensor metadata (sizes,
strides, dtypes, devices, storage offsets) rather than by calling the host
checks, because under dynamic shapes the sizes are symbolic: comparing them
records guards, which the host code (reading concrete sizes) cannot do. The
one thing a fake cannot see is a data pointer: it takes a tensor's address
to be its storage offset past a 16-byte aligned allocation, as PyTorch's
allocators make them.

- The forward's fake needs no device: it checks the compute capability of
  the query's device where that device exists, and otherwise leaves it to
  the operator at run time (the results' shapes do not depend on it).
- The planner's fake needs the multiprocessor count (the plan has one row
  per partition): from the device of `seqlens_k` where it exists, else from
  `set_trace_multiprocessor_count`; without either it says so.

Functional twins. The specified operators' schemas mark several tensor
arguments `Tensor!` (written to), although neither writes any input: the
forward only rebinds its query reference. Taken at its word, a
functionalizing tracer would have to treat the KV cache as rewritten at
every step, and for an operator returning `Tensor[]` PyTorch cannot
functionalize it at all. So each of them gets a functional twin of the same
signature without the write marks (namespace `<namespace>_functional`, the
build's own, so that two builds coexist), which runs the operator itself,
and a Functionalize kernel that hands traced calls to the twin. The out
variants (`*_out`) mark exactly what they write (`Tensor(a!) out`, ...), so
PyTorch functionalizes them itself.

The schemas are read from the operator registry: the library's registration
is their one source.

This module imports nothing from its package but the generated constants
(_constants.py, from kavro_mla_params.h), so that the tests can load it from
the source tree beside their build's constants and register the same rules
for the emulated library.
"""

from __future__ import annotations

import math
import re
import struct
from typing import Callable, Dict, List, Optional, Tuple

import torch

# The host constants the result shapes and checks depend on.
from ._constants import (  # noqa: E402
    HEAD_SIZE_QK,
    HEAD_SIZE_V,
    HEADS_PER_GROUP,
    MAX_BATCH_SIZE,
    MAX_PARTITIONS,
    TILE_SCHEDULER_METADATA_SIZE,
    TOKENS_PER_BLOCK,
)

_GENERIC = (
    "  (Could this error message be improved?  If so, please report an enhancement request "
    "to PyTorch.)"
)

# (multiprocessor count, major, minor) of a device, or None where it does not exist.
DeviceProperties = Callable[[torch.device], Optional[Tuple[int, int, int]]]

# The multiprocessor count the planner's fake uses where no device reports one.
_trace_multiprocessor_count: Optional[int] = None


def set_trace_multiprocessor_count(count: Optional[int]) -> None:
    """Sets the multiprocessor count of the GPU that traced plans are for,
    used where no such device is present (e.g. export on a build machine):
    132 for an H100 SXM or H800, 132 for an H200, 132 for a GH200, 114 for
    an H100 PCIe. None clears it."""
    global _trace_multiprocessor_count
    if count is not None and (not isinstance(count, int) or count <= 0):
        raise ValueError(f"multiprocessor count must be a positive int, got {count!r}")
    _trace_multiprocessor_count = count


def _check(cond, message) -> None:
    torch._check(cond, message if callable(message) else (lambda: message))


def _generic(condition: str) -> str:
    return f"Expected {condition} to be true, but got false." + _GENERIC


def _div0(a: int, b: int) -> int:
    """C division: rounds toward zero, and 0 for a zero divisor."""
    if b == 0:
        return 0
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def _int32(x: int) -> int:
    return (int(x) + 2**31) % 2**32 - 2**31


def num_partitions(multiprocessor_count: int, num_heads_per_head_k: int, num_heads_k: int) -> int:
    """Plan rows of a batch: multiprocessors per key head, divided by the
    groups of 64 query heads per key head (both rounding toward zero)."""
    groups = _div0(_int32(num_heads_per_head_k) + HEADS_PER_GROUP - 1, HEADS_PER_GROUP)
    per_head = _div0(int(multiprocessor_count), int(num_heads_k))
    return _int32(_div0(per_head, groups))


_MAX_INT32 = 2**31 - 1
_MAX_GRID_Y = 65535
_FLT_MAX = 3.4028234663852886e38
_LOG2E = 1.4426950408889634


def _float32_finite(x: float) -> bool:
    """Whether the C cast of double x to float is finite."""
    if not math.isfinite(x):
        return False
    try:
        struct.pack("<f", x)
    except OverflowError:
        return False
    return True


def _check_given(t, name: str) -> None:
    _check(t is not None, f"{name} must be a tensor, got None (an undefined tensor)")


def _check_rank(t, name: str, rank: int, dims: str) -> None:
    _check(t.dim() == rank, lambda: (
        f"{name} must have {rank} dimension{'' if rank == 1 else 's'} {dims}, got {t.dim()}"))


def _check_extents_int32(t, name: str, dims: str) -> None:
    for d in range(t.dim()):
        _check(t.size(d) <= _MAX_INT32,
               lambda: f"{name} must have extents below 2^31 {dims}, got {list(t.shape)}")


def _address(t: torch.Tensor) -> int:
    # Where a fake's data would start past its 16-byte aligned allocation.
    return t.storage_offset() * t.element_size()


def _same_data_start(a: torch.Tensor, b: torch.Tensor) -> bool:
    return (a.untyped_storage()._cdata == b.untyped_storage()._cdata
            and _address(a) == _address(b))


def restore_layout(out, softmax_lse, query_len, query_heads):
    """The regrouped results in the caller's head layout, as the operator
    makes them (same views, same copies, hence the same strides)."""
    batch_size, seqlen_q, num_heads_k, head_size_v = out.shape
    ngroups = query_heads // num_heads_k
    out = (out.view(batch_size, query_len, ngroups, num_heads_k, head_size_v).transpose(2, 3)
           .reshape(batch_size, query_len, query_heads, head_size_v).contiguous())
    softmax_lse = (softmax_lse.view(batch_size, num_heads_k, query_len, ngroups).transpose(2, 3)
                   .reshape(batch_size, query_heads, query_len).contiguous())
    return [out, softmax_lse]


def workspace_size(batch_size, query_len, num_heads_q, num_heads_k, num_partitions,
                   head_size_v=HEAD_SIZE_V):
    """float32 elements of the workspace of `mha_fwd_kvcache_mla_out`, as
    the host function `mha_fwd_kvcache_mla_workspace_size` counts them (the
    tests hold the two equal); symbolic sizes welcome."""
    ngroups = num_heads_q // num_heads_k
    rows = query_len * ngroups * num_heads_k
    size = (batch_size + num_partitions) * rows * (head_size_v + 1)
    if not _regrouped_in_place(query_len, ngroups):
        size = (size + 3) // 4 * 4 + batch_size * rows * (head_size_v // 2 + 1)
    return size


def _regrouped_in_place(query_len, ngroups) -> bool:
    return query_len == 1 or ngroups == 1


def _check_written(t, name, dtype, dtype_name, like, like_name, shape, dims):
    """A caller-owned tensor the kernels write (the host's check_written)."""
    _check(t.dtype == dtype, f"{name} must have {dtype_name}")
    _check(t.device == like.device, f"{name} must be on the device of {like_name}")
    _check(tuple(t.shape) == tuple(shape),
           lambda: f"{name} must have shape {dims} = {list(shape)}, got {list(t.shape)}")
    _check(t.is_contiguous(), f"{name} must be contiguous")
    _check(_address(t) % 16 == 0, f"{name} must be 16-byte aligned")


def _check_caller_results(out, softmax_lse, q, batch_size, query_len, query_heads, head_size_v):
    """The caller's results of a forward out variant (the host's check_caller_results)."""
    _check_written(out, "out", q.dtype, "the dtype of q", q, "q",
                   (batch_size, query_len, query_heads, head_size_v),
                   "(batch_size, seqlen_q, num_heads, head_size_v)")
    _check_written(softmax_lse, "softmax_lse", torch.float32, "dtype float32", q, "q",
                   (batch_size, query_heads, query_len), "(batch_size, num_heads, seqlen_q)")


def _check_workspace(workspace, q, batch_size, query_len, query_heads, num_heads_k,
                     partitions, head_size_v):
    """The caller's scratch of a forward out variant (the host's forward_buffers)."""
    needed = workspace_size(batch_size, query_len, query_heads, num_heads_k, partitions,
                            head_size_v)
    _check(workspace.dtype == torch.float32, "workspace must have dtype float32")
    _check(workspace.device == q.device, "workspace must be on the device of q")
    _check(workspace.is_contiguous(), "workspace must be contiguous")
    _check(_address(workspace) % 16 == 0, "workspace must be 16-byte aligned")
    _check(workspace.numel() >= needed, lambda: (
        f"workspace must have at least {needed} float32 elements "
        f"(mha_fwd_kvcache_mla_workspace_size), got {workspace.numel()}"))


# How the host prints a dtype it refuses (the tensor library's type names).
_TYPE_NAMES = {
    torch.float32: "float", torch.float64: "double", torch.float16: "c10::Half",
    torch.bfloat16: "c10::BFloat16", torch.float8_e4m3fn: "c10::Float8_e4m3fn",
    torch.float8_e5m2: "c10::Float8_e5m2", torch.int32: "int", torch.int64: "long int",
    torch.int16: "short int", torch.int8: "signed char", torch.uint8: "unsigned char",
    torch.bool: "bool", torch.complex64: "c10::complex<float>",
    torch.complex128: "c10::complex<double>",
}


def _type_name(dtype: torch.dtype) -> str:
    return _TYPE_NAMES.get(dtype, str(dtype))


def _check_forward_extents(q, kcache, block_table, plan) -> None:
    """The extents the 32-bit record fields and the launch grids hold (the
    host's check_forward_extents)."""
    plan_dims = "(num_partitions, TileSchedulerMetaDataSize)"
    _check_rank(plan, "tile_scheduler_metadata", 2, plan_dims)
    _check_extents_int32(q, "q", "(batch_size, seqlen_q, num_heads, head_size)")
    _check_extents_int32(kcache, "kcache", "(num_blocks, page_block_size, num_heads_k, head_size)")
    _check_extents_int32(block_table, "block_table", "(batch_size, max_num_blocks_per_seq)")
    _check_extents_int32(plan, "tile_scheduler_metadata", plan_dims)
    if kcache.dim() == 4:
        _check(kcache.size(2) <= _MAX_GRID_Y, lambda: (
            f"kcache must have at most {_MAX_GRID_Y} key heads (num_heads_k, the split grid's "
            f"y extent), got {kcache.size(2)}"))
    if q.dim() == 4:
        rows = q.size(1) * q.size(2)
        _check(rows <= _MAX_INT32, lambda: (
            "q must have at most 2^31 - 1 query rows per sequence (seqlen_q x num_heads), got "
            f"{rows}"))
        _check(q.size(0) * rows <= _MAX_INT32, lambda: (
            "q must have at most 2^31 - 1 query rows in all (batch_size x seqlen_q x "
            f"num_heads), got {q.size(0) * rows}"))
        _check(q.size(0) + plan.size(0) <= _MAX_INT32, lambda: (
            f"batch_size + num_partitions must be below 2^31, got {q.size(0) + plan.size(0)}"))


def _check_softmax_scale(softmax_scale) -> None:
    _check(_float32_finite(softmax_scale) and _float32_finite(softmax_scale * _LOG2E), lambda: (
        "softmax_scale must be finite in float32, also times log2(e) (|softmax_scale| <= "
        f"{_FLT_MAX / _LOG2E:g}), got {softmax_scale:g}"))


def _regrouped_rows(q, batch_size, query_len, num_heads_k, ngroups, head_size):
    """The address and strides of the regrouped query as the operator makes
    it (a view where the strides allow, else a copy). Made on a meta
    stand-in: views and copies of fake device tensors may initialise the
    device."""
    stand_in = torch.empty_strided(q.shape, q.stride(), dtype=q.dtype, device="meta")
    rows = (stand_in.view(batch_size, query_len, num_heads_k, ngroups, head_size)
            .transpose(2, 3).reshape(batch_size, query_len * ngroups, num_heads_k, head_size))
    copied = rows.untyped_storage()._cdata != stand_in.untyped_storage()._cdata
    address = 0 if copied else (q.storage_offset() + rows.storage_offset()) * q.element_size()
    return address, rows.stride()


def _rows_16b_aligned(address, strides, element_size) -> bool:
    return address % 16 == 0 and all(st % (16 // element_size) == 0 for st in strides[:-1])


def make_fakes(device_type: str, device_properties: DeviceProperties):
    """The fake implementations of the operators of a library whose device
    tensors are on `device_type` and whose devices report (multiprocessor
    count, major, minor) through `device_properties` (None: no such device).
    Returns a dict: operator name -> fake."""

    # The emulated library keeps the product's words.
    on_device = "must be on CUDA"

    def is_device(t: torch.Tensor) -> bool:
        return t.device.type == device_type

    def multiprocessor_count(device: torch.device) -> int:
        props = device_properties(device)
        if props is not None:
            return props[0]
        if _trace_multiprocessor_count is not None:
            return _trace_multiprocessor_count
        raise RuntimeError(
            "get_mla_metadata: tracing needs the multiprocessor count of the GPU the plan is "
            f"for, and no {device} device is present: call "
            "kavro_mla.set_trace_multiprocessor_count(n) first (132 for an H100 SXM)")

    def plan_shapes(seqlens_k, num_heads_per_head_k, num_heads_k):
        """The planner's checks; returns (num_partitions, batch_size)."""
        _check_given(seqlens_k, "seqlens_k")
        _check_rank(seqlens_k, "seqlens_k", 1, "(batch_size)")
        _check(0 <= num_heads_per_head_k <= _MAX_INT32, lambda: (
            f"num_heads_per_head_k must be between 0 and 2^31 - 1, got {num_heads_per_head_k}"))
        _check(0 <= num_heads_k <= _MAX_INT32,
               lambda: f"num_heads_k must be between 0 and 2^31 - 1, got {num_heads_k}")
        _check(is_device(seqlens_k), f"seqlens_k {on_device}")
        _check(seqlens_k.is_contiguous(), _generic("seqlens_k.is_contiguous()"))
        _check(seqlens_k.dtype == torch.int32, _generic("seqlens_k.dtype() == torch::kInt32"))
        batch_size = seqlens_k.size(0)
        _check(batch_size < MAX_BATCH_SIZE,
               lambda: f"get_mla_metadata plans at most {MAX_BATCH_SIZE - 1} sequences "
                       f"(seqlens_k must have fewer than {MAX_BATCH_SIZE} entries), got {batch_size}")
        sms = multiprocessor_count(seqlens_k.device)
        partitions = num_partitions(sms, num_heads_per_head_k, num_heads_k)
        groups = _div0(_int32(num_heads_per_head_k) + HEADS_PER_GROUP - 1, HEADS_PER_GROUP)
        _check(partitions != 0 or batch_size == 0, lambda: (
            "get_mla_metadata: the head configuration leaves no partition for the batch: "
            f"num_heads_k ({num_heads_k}) times the groups of 64 query heads per key head "
            f"({groups} for num_heads_per_head_k = {num_heads_per_head_k}) must be positive and "
            f"at most the device's multiprocessor count ({sms})"))
        _check(batch_size == 0 or _address(seqlens_k) % 4 == 0, "seqlens_k must be 4-byte aligned")
        return partitions, batch_size

    def get_mla_metadata_fake(
        seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int
    ) -> List[torch.Tensor]:
        partitions, batch_size = plan_shapes(seqlens_k, num_heads_per_head_k, num_heads_k)
        return [
            seqlens_k.new_empty((partitions, TILE_SCHEDULER_METADATA_SIZE)),
            seqlens_k.new_empty((batch_size + 1,)),
        ]

    def get_mla_metadata_out_fake(seqlens_k, num_heads_per_head_k, num_heads_k,
                                  tile_scheduler_metadata, num_splits) -> None:
        partitions, batch_size = plan_shapes(seqlens_k, num_heads_per_head_k, num_heads_k)
        _check_written(tile_scheduler_metadata, "tile_scheduler_metadata", torch.int32,
                       "dtype int32", seqlens_k, "seqlens_k",
                       (partitions, TILE_SCHEDULER_METADATA_SIZE),
                       "(num_partitions, TileSchedulerMetaDataSize)")
        _check_written(num_splits, "num_splits", torch.int32, "dtype int32", seqlens_k,
                       "seqlens_k", (batch_size + 1,), "(batch_size + 1)")

    def forward_checks(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits, out=None, softmax_lse=None,
                       workspace=None):
        """The forward's checks, in the operator's order (with those of the
        out variant's tensors where it takes them instead of allocating);
        returns (batch_size, query_len, query_heads, num_heads_k, seqlen_q)."""
        # What the host's checks, 32-bit fields and grids take for granted.
        plan = tile_scheduler_metadata
        _check_given(q, "q")
        _check_given(kcache, "kcache")
        _check_given(seqlens_k, "seqlens_k")
        _check_given(block_table, "block_table")
        _check_given(plan, "tile_scheduler_metadata")
        _check_given(num_splits, "num_splits")
        _check(q.dim() != 0,
               "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got 0")
        _check(kcache.dim() != 0, "kcache must have 4 dimensions (num_blocks, page_block_size, "
                                  "num_heads_k, head_size), got 0")
        _check(vcache_ is None or vcache_.dim() != 0, "vcache must have 4 dimensions (num_blocks, "
                                                      "page_block_size, num_heads_k, head_size_v), got 0")
        _check(block_table.dim() != 0,
               "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got 0")
        _check_forward_extents(q, kcache, block_table, plan)
        if q.dim() == 4:
            rows = q.size(1) * q.size(2)
            _check(q.size(0) * rows == 0 or plan.size(0) <= MAX_PARTITIONS, lambda: (
                f"tile_scheduler_metadata has {plan.size(0)} rows; at most {MAX_PARTITIONS} "
                "partitions are supported"))
        _check(head_size_v <= HEAD_SIZE_V,
               lambda: f"head_size_v must be at most {HEAD_SIZE_V}, got {head_size_v}")
        _check_softmax_scale(softmax_scale)
        props = device_properties(q.device)
        if props is not None:
            _check(props[1] == 9 and props[2] == 0, _generic("is_sm90"))
        vcache = kcache if vcache_ is None else vcache_
        _check(q.dtype == kcache.dtype, "query and key must have the same dtype")
        _check(is_device(q), f"q {on_device}")
        _check(is_device(kcache), f"kcache {on_device}")
        _check(is_device(vcache), f"vcache {on_device}")
        for t in (q, kcache, vcache):
            _check(t.stride(-1) == 1, "Input tensor must have contiguous last dimension")
        _check(is_device(block_table), f"block_table {on_device}")
        _check(block_table.dtype == torch.int32, "block_table must have dtype torch.int32")
        _check(block_table.stride(-1) == 1, "block_table must have contiguous last dimension")
        _check(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
        batch_size, query_len, query_heads, head_size = q.shape
        _check(head_size % 8 == 0, "head_size should be a multiple of 8")
        _check(head_size_v % 32 == 0, "head_size_v should be a multiple of 32")
        _check(block_table.dim() == 2, lambda: (
            "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got "
            f"{block_table.dim()}"))
        _check(kcache.dim() == 4, lambda: (
            "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), "
            f"got {kcache.dim()}"))
        num_blocks, page_block_size, num_heads_k, head_size_k = kcache.shape
        _check(batch_size > 0, "batch size must be postive")
        _check(num_heads_k != 0 and query_heads % num_heads_k == 0,
               "Number of heads in key/value must divide number of heads in query")
        ngroups = query_heads // num_heads_k
        seqlen_q = query_len * ngroups
        # The regrouped query's address and strides, checked below.
        q_rows_address, q_rows_strides = _regrouped_rows(q, batch_size, query_len, num_heads_k,
                                                         ngroups, head_size)
        _check(head_size_k == head_size,
               "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
        if vcache_ is not None:
            _check(tuple(vcache.shape) == (num_blocks, page_block_size, num_heads_k, head_size_v),
                   "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)")
        _check(block_table.size(0) == batch_size,
               "block_table must have shape (batch_size, max_num_blocks_per_seq)")
        _check(seqlens_k.dtype == torch.int32, "seqlens_k must have dtype int32")
        _check(is_device(seqlens_k), f"seqlens_k {on_device}")
        _check(seqlens_k.is_contiguous(), "seqlens_k must be contiguous")
        _check(seqlens_k.dim() == 1 and seqlens_k.size(0) == batch_size,
               "seqlens_k must have shape (batch_size)")
        _check(head_size_v >= 0, lambda: f"head_size_v must not be negative, got {head_size_v}")
        if out is not None:
            _check_caller_results(out, softmax_lse, q, batch_size, query_len, query_heads,
                                  head_size_v)
        _check(plan.dtype == torch.int32, "tile_scheduler_metadata must have dtype int32")
        _check(plan.size(1) == TILE_SCHEDULER_METADATA_SIZE,
               _generic("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"))
        _check(is_device(plan), f"tile_scheduler_metadata {on_device}")
        _check(plan.is_contiguous(), "tile_scheduler_metadata must be contiguous")
        _check(num_splits.dtype == torch.int32, "num_splits must have dtype int32")
        _check(is_device(num_splits), f"num_splits {on_device}")
        _check(num_splits.is_contiguous(), "num_splits must be contiguous")
        _check(num_splits.numel() >= batch_size + 1, lambda: (
            f"num_splits must have at least batch_size + 1 ({batch_size + 1}) entries, got "
            f"{num_splits.numel()}"))
        if workspace is not None:
            _check_workspace(workspace, q, batch_size, query_len, query_heads, num_heads_k,
                             plan.size(0), head_size_v)
        _check(head_size == HEAD_SIZE_QK, _generic("head_size == 576"))
        _check(q.dtype in (torch.bfloat16, torch.float16), "Unsupported tensor dtype for query")
        if seqlen_q > 0:
            _check(head_size_v == HEAD_SIZE_V, lambda: (
                f"mha_fwd_kvcache_mla supports head_size_v == 512 only, got {head_size_v}"))
            _check(page_block_size == TOKENS_PER_BLOCK, lambda: (
                f"mha_fwd_kvcache_mla supports page_block_size == 64 only, got {page_block_size}"))
            _check(vcache_ is None or _same_data_start(vcache, kcache),
                   "vcache must start at the data of kcache: the values are the first "
                   "head_size_v columns of the key rows")
            _check(all(vcache.stride(i) == kcache.stride(i) for i in range(3)),
                   "vcache must have the block, token and head strides of kcache: the values are "
                   "the first head_size_v columns of the key rows")
            _check(_rows_16b_aligned(q_rows_address, q_rows_strides, q.element_size()),
                   "q rows must be 16-byte aligned: data pointer at a 16-byte boundary and "
                   "strides multiples of 8 elements")
            _check(_rows_16b_aligned(_address(kcache), kcache.stride(), kcache.element_size()),
                   "kcache rows must be 16-byte aligned: data pointer at a 16-byte boundary and "
                   "strides multiples of 8 elements")
            _check(_address(plan) % 16 == 0,
                   "tile_scheduler_metadata must be 16-byte aligned (its rows are read with "
                   "16-byte loads): data pointer at a 16-byte boundary")
            _check(_address(seqlens_k) % 4 == 0, "seqlens_k must be 4-byte aligned")
            _check(_address(block_table) % 4 == 0, "block_table must be 4-byte aligned")
            _check(_address(num_splits) % 4 == 0, "num_splits must be 4-byte aligned")
            _check(plan.size(0) > 0,
                   "tile_scheduler_metadata has no rows: a non-empty batch needs a plan with at "
                   "least one partition")
            _check(plan.size(0) <= MAX_PARTITIONS, lambda: (
                f"tile_scheduler_metadata has {plan.size(0)} rows; at most {MAX_PARTITIONS} "
                "partitions are supported"))
        return batch_size, query_len, query_heads, num_heads_k, seqlen_q

    def mha_fwd_kvcache_mla_fake(
        q: torch.Tensor,
        kcache: torch.Tensor,
        vcache_: Optional[torch.Tensor],
        head_size_v: int,
        seqlens_k: torch.Tensor,
        block_table: torch.Tensor,
        softmax_scale: float,
        is_causal_: bool,
        tile_scheduler_metadata: torch.Tensor,
        num_splits: torch.Tensor,
    ) -> List[torch.Tensor]:
        batch_size, query_len, query_heads, num_heads_k, seqlen_q = forward_checks(
            q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
            tile_scheduler_metadata, num_splits)
        # The operator's views and copies, on meta stand-ins, give the strides.
        out, softmax_lse = restore_layout(
            torch.empty((batch_size, seqlen_q, num_heads_k, head_size_v), device="meta"),
            torch.empty((batch_size, num_heads_k, seqlen_q), device="meta"),
            query_len, query_heads)
        return [q.new_empty_strided(out.shape, out.stride()),
                q.new_empty_strided(softmax_lse.shape, softmax_lse.stride(), dtype=torch.float32)]

    def mha_fwd_kvcache_mla_out_fake(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                     softmax_scale, is_causal_, tile_scheduler_metadata,
                                     num_splits, out, softmax_lse, workspace) -> None:
        forward_checks(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                       tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)

    return {
        "get_mla_metadata": get_mla_metadata_fake,
        "mha_fwd_kvcache_mla": mha_fwd_kvcache_mla_fake,
        "get_mla_metadata_out": get_mla_metadata_out_fake,
        "mha_fwd_kvcache_mla_out": mha_fwd_kvcache_mla_out_fake,
    }


def make_fp8_fakes(device_type: str, device_properties: DeviceProperties):
    """The fake implementations of `mha_fwd_kvcache_mla_fp8` (FP8 key cache,
    k_scale on the device) and of its out variant `mha_fwd_kvcache_mla_fp8_out`
    for a library as in `make_fakes`. Returns a dict: operator name -> fake."""

    on_device = "must be on CUDA"

    def is_device(t: torch.Tensor) -> bool:
        return t.device.type == device_type

    def fp8_checks(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
                   tile_scheduler_metadata, num_splits, k_scale, out=None, softmax_lse=None,
                   workspace=None):
        """The FP8 operator's checks in its order (with those of the out
        variant's tensors where it takes them); returns (batch_size,
        query_len, query_heads)."""
        plan = tile_scheduler_metadata
        for t, name in ((q, "q"), (kcache, "kcache"), (seqlens_k, "seqlens_k"),
                        (block_table, "block_table"), (plan, "tile_scheduler_metadata"),
                        (num_splits, "num_splits"), (k_scale, "k_scale")):
            _check_given(t, name)
        _check_softmax_scale(softmax_scale)
        props = device_properties(q.device)
        if props is not None:
            _check(props[1] == 9 and props[2] == 0, _generic("is_sm90"))
        _check(q.dtype in (torch.bfloat16, torch.float16), lambda: (
            f"q must have dtype torch.bfloat16 or torch.float16, got {_type_name(q.dtype)}"))
        _check(kcache.dtype == torch.float8_e4m3fn, lambda: (
            f"kcache must have dtype torch.float8_e4m3fn, got {_type_name(kcache.dtype)}"))
        _check(is_device(q), f"q {on_device}")
        _check(is_device(kcache), f"kcache {on_device}")
        _check(q.dim() == 4, "q must have shape (batch_size, seqlen_q, num_heads, head_size)")
        _check(kcache.dim() == 4, lambda: (
            "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, head_size), "
            f"got {kcache.dim()}"))
        _check(q.stride(-1) == 1, "q must have contiguous last dimension")
        _check(kcache.stride(-1) == 1, "kcache must have contiguous last dimension")
        _check(is_device(block_table), f"block_table {on_device}")
        _check(block_table.dtype == torch.int32, "block_table must have dtype torch.int32")
        _check(block_table.dim() == 2, lambda: (
            "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got "
            f"{block_table.dim()}"))
        _check(block_table.stride(-1) == 1, "block_table must have contiguous last dimension")
        _check(k_scale.dtype == torch.float32, lambda: (
            f"k_scale must have dtype torch.float32, got {_type_name(k_scale.dtype)}"))
        _check(is_device(k_scale), f"k_scale {on_device}")
        _check(k_scale.numel() == 1 and k_scale.dim() <= 1, lambda: (
            f"k_scale must have one element (shape () or (1,)), got shape {list(k_scale.shape)}"))
        _check(k_scale.device == q.device, lambda: (
            f"k_scale must be on the device of q ({q.device}), got {k_scale.device}"))
        _check_forward_extents(q, kcache, block_table, plan)
        batch_size, query_len, query_heads, head_size = q.shape
        num_blocks, page_block_size, num_heads_k, head_size_k = kcache.shape
        _check(head_size == HEAD_SIZE_QK,
               lambda: f"q must have head_size {HEAD_SIZE_QK}, got {head_size}")
        _check(head_size_k == head_size,
               "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")
        _check(head_size_v == HEAD_SIZE_V, lambda: (
            f"mha_fwd_kvcache_mla_fp8 supports head_size_v == {HEAD_SIZE_V} only, got "
            f"{head_size_v}"))
        _check(batch_size > 0, "batch size must be postive")
        _check(num_heads_k != 0 and query_heads % num_heads_k == 0,
               "Number of heads in key/value must divide number of heads in query")
        _check(block_table.size(0) == batch_size,
               "block_table must have shape (batch_size, max_num_blocks_per_seq)")
        _check(seqlens_k.dtype == torch.int32, "seqlens_k must have dtype int32")
        _check(is_device(seqlens_k), f"seqlens_k {on_device}")
        _check(seqlens_k.is_contiguous(), "seqlens_k must be contiguous")
        _check(seqlens_k.dim() == 1 and seqlens_k.size(0) == batch_size,
               "seqlens_k must have shape (batch_size)")
        if out is not None:
            _check_caller_results(out, softmax_lse, q, batch_size, query_len, query_heads,
                                  head_size_v)
        _check(plan.dtype == torch.int32, "tile_scheduler_metadata must have dtype int32")
        _check(plan.size(1) == TILE_SCHEDULER_METADATA_SIZE, lambda: (
            f"tile_scheduler_metadata must have shape (num_partitions, "
            f"{TILE_SCHEDULER_METADATA_SIZE})"))
        _check(is_device(plan), f"tile_scheduler_metadata {on_device}")
        _check(plan.is_contiguous(), "tile_scheduler_metadata must be contiguous")
        _check(num_splits.dtype == torch.int32, "num_splits must have dtype int32")
        _check(is_device(num_splits), f"num_splits {on_device}")
        _check(num_splits.is_contiguous(), "num_splits must be contiguous")
        _check(num_splits.numel() >= batch_size + 1, lambda: (
            f"num_splits must have at least batch_size + 1 ({batch_size + 1}) entries, got "
            f"{num_splits.numel()}"))
        ngroups = query_heads // num_heads_k
        if query_len * ngroups != 0:
            _check(page_block_size == TOKENS_PER_BLOCK, lambda: (
                f"mha_fwd_kvcache_mla_fp8 supports page_block_size == {TOKENS_PER_BLOCK} only, "
                f"got {page_block_size}"))
            address, strides = _regrouped_rows(q, batch_size, query_len, num_heads_k, ngroups,
                                               head_size)
            _check(_rows_16b_aligned(address, strides, q.element_size()), lambda: (
                "q rows must be 16-byte aligned: data pointer at a 16-byte boundary and strides "
                f"multiples of {16 // q.element_size()} elements"))
            _check(_rows_16b_aligned(_address(kcache), kcache.stride(), kcache.element_size()),
                   lambda: ("kcache rows must be 16-byte aligned: data pointer at a 16-byte "
                            f"boundary and strides multiples of {16 // kcache.element_size()} "
                            "elements"))
            _check(_address(plan) % 16 == 0,
                   "tile_scheduler_metadata must be 16-byte aligned (its rows are read with "
                   "16-byte loads): data pointer at a 16-byte boundary")
            _check(_address(seqlens_k) % 4 == 0, "seqlens_k must be 4-byte aligned")
            _check(_address(block_table) % 4 == 0, "block_table must be 4-byte aligned")
            _check(_address(num_splits) % 4 == 0, "num_splits must be 4-byte aligned")
            _check(_address(k_scale) % 4 == 0, "k_scale must be 4-byte aligned")
            _check(plan.size(0) > 0,
                   "tile_scheduler_metadata has no rows: a non-empty batch needs a plan with at "
                   "least one partition")
            _check(plan.size(0) <= MAX_PARTITIONS, lambda: (
                f"tile_scheduler_metadata has {plan.size(0)} rows; at most {MAX_PARTITIONS} "
                "partitions are supported"))
        if workspace is not None:
            _check_workspace(workspace, q, batch_size, query_len, query_heads, num_heads_k,
                             plan.size(0), head_size_v)
        return batch_size, query_len, query_heads

    def mha_fwd_kvcache_mla_fp8_fake(
        q: torch.Tensor,
        kcache: torch.Tensor,
        head_size_v: int,
        seqlens_k: torch.Tensor,
        block_table: torch.Tensor,
        softmax_scale: float,
        is_causal: bool,
        tile_scheduler_metadata: torch.Tensor,
        num_splits: torch.Tensor,
        k_scale: torch.Tensor,
    ) -> List[torch.Tensor]:
        batch_size, query_len, query_heads = fp8_checks(
            q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
            tile_scheduler_metadata, num_splits, k_scale)
        out = q.new_empty((batch_size, query_len, query_heads, head_size_v))
        softmax_lse = q.new_empty((batch_size, query_heads, query_len), dtype=torch.float32)
        return [out, softmax_lse]

    def mha_fwd_kvcache_mla_fp8_out_fake(q, kcache, head_size_v, seqlens_k, block_table,
                                         softmax_scale, is_causal, tile_scheduler_metadata,
                                         num_splits, k_scale, out, softmax_lse,
                                         workspace) -> None:
        fp8_checks(q, kcache, head_size_v, seqlens_k, block_table, softmax_scale,
                   tile_scheduler_metadata, num_splits, k_scale, out, softmax_lse, workspace)

    return {
        "mha_fwd_kvcache_mla_fp8": mha_fwd_kvcache_mla_fp8_fake,
        "mha_fwd_kvcache_mla_fp8_out": mha_fwd_kvcache_mla_fp8_out_fake,
    }


def _functionalize_kernel(twin):
    """A Functionalize kernel that runs `twin` on the functional tensors'
    current values and declares no input written."""

    functionalize = torch._C.DispatchKeySet(torch._C.DispatchKey.Functionalize)

    def kernel(*args):
        inner = []
        for a in args:
            if isinstance(a, torch.Tensor) and torch._is_functional_tensor(a):
                torch._sync(a)
                a = torch._from_functional_tensor(a)
            inner.append(a)
        with torch._C._ExcludeDispatchKeyGuard(functionalize):
            outs = twin(*inner)
        return [torch._to_functional_tensor(o) for o in outs]

    return kernel


def registered_schema(namespace: str, name: str) -> str:
    """The schema of `namespace::name` as the registry holds it, without the
    qualified name: "(Tensor($0! -> ) seqlens_k, ...) -> Tensor[]"."""
    text = str(torch._C._get_schema(f"{namespace}::{name}", ""))
    return text[text.index("("):]


def functional_schema(schema: str) -> str:
    """The same arguments without alias annotations (no write marks)."""
    return re.sub(r"Tensor\([^)]*\)", "Tensor", schema)


def functional_namespace(namespace: str) -> str:
    return namespace + "_functional"


# The operators whose schemas declare writes they do not make.
_TWINNED = ("get_mla_metadata", "mha_fwd_kvcache_mla")


def register(
    namespace: str,
    device_type: str,
    device_properties: DeviceProperties,
) -> List[torch.library.Library]:
    """Registers the fakes of the operators of `namespace`, the functional
    twins of the specified two in `functional_namespace(namespace)` and the
    Functionalize kernels that route traced calls to them. Returns the
    libraries holding the registrations (they last as long as these
    objects)."""
    fakes = make_fakes(device_type, device_properties)
    twins_ns = functional_namespace(namespace)
    twins = torch.library.Library(twins_ns, "FRAGMENT")  # noqa: TOR901
    routes = torch.library.Library(namespace, "FRAGMENT")  # noqa: TOR901
    for name, fake in fakes.items():
        torch.library.register_fake(f"{namespace}::{name}", fake, lib=routes)
        if name not in _TWINNED:
            continue
        op = getattr(getattr(torch.ops, namespace), name).default
        twins.define(name + functional_schema(registered_schema(namespace, name)))

        def run(*args, _op=op):
            return _op(*args)

        twins.impl(name, run, "CompositeExplicitAutograd")
        twin = getattr(getattr(torch.ops, twins_ns), name).default
        torch.library.register_fake(f"{twins_ns}::{name}", fake, lib=twins)
        routes.impl(name, _functionalize_kernel(twin), "Functionalize")
    # The FP8 operator declares no writes and its out variant exactly the
    # ones it makes: their fakes alone make them traceable (graphs hold the
    # operators themselves; PyTorch functionalizes the out variant).
    for name, fake in make_fp8_fakes(device_type, device_properties).items():
        torch.library.register_fake(f"{namespace}::{name}", fake, lib=routes)
    # So do the sparse operators.
    from ._sparse_fakes import make_sparse_fakes

    for name, fake in make_sparse_fakes(device_type, device_properties).items():
        torch.library.register_fake(f"{namespace}::{name}", fake, lib=routes)
    return [twins, routes]
