"""The fake implementations of the sparse decoding operators
(`mha_fwd_sparse_mla`, `mha_fwd_sparse_mla_out`): the host checks of
kavro_mla/kavro_mla_sparse_api.cu in their order and words, and the result
shapes. A fake cannot see data pointers: it takes a tensor's storage offset
past a 16-byte aligned allocation for its address, as the other fakes do."""

from __future__ import annotations

import math
import struct
from typing import List, Optional

import torch

from ._constants import (
    HEAD_SIZE_QK,
    HEAD_SIZE_V,
    MAX_BATCH_SIZE,
    MAX_PARTITIONS,
    QUERY_TILE_ROWS,
    TILE_SCHEDULER_METADATA_SIZE,
    TOKENS_PER_BLOCK,
)

_OP = "mha_fwd_sparse_mla"
_MAX_HEADS = 2 * QUERY_TILE_ROWS
_FP8_TILE_ROW_BYTES = 656
_INT32_MAX = 2**31 - 1
_LOG2E = 1.4426950408889634

# How the host prints a scalar type (c10::ScalarType's names).
_SCALAR_NAMES = {
    torch.float32: "Float", torch.float64: "Double", torch.float16: "Half",
    torch.bfloat16: "BFloat16", torch.uint8: "Byte", torch.int8: "Char", torch.int16: "Short",
    torch.int32: "Int", torch.int64: "Long", torch.bool: "Bool",
    torch.float8_e4m3fn: "Float8_e4m3fn", torch.float8_e5m2: "Float8_e5m2",
}


def _name(dtype: torch.dtype) -> str:
    return _SCALAR_NAMES.get(dtype, str(dtype))


def _check(cond, message) -> None:
    torch._check(cond, message if callable(message) else (lambda: message))


def _address(t: torch.Tensor) -> int:
    return t.storage_offset() * t.element_size()


def _rows_16b_aligned(t: torch.Tensor) -> bool:
    return _address(t) % 16 == 0 and all(
        st * t.element_size() % 16 == 0 for st in t.stride()[:-1])


def _float32_finite(x: float) -> bool:
    if not math.isfinite(x):
        return False
    try:
        struct.pack("<f", x)
    except OverflowError:
        return False
    return True


def sparse_workspace_size(batch_size, query_len, num_heads_q, num_partitions) -> int:
    """The workspace of the sparse out variant: that of the paged operator
    with one key head (mha_fwd_kvcache_mla_workspace_size)."""
    rows = query_len * num_heads_q
    size = (batch_size + num_partitions) * rows * (HEAD_SIZE_V + 1)
    if not (query_len == 1 or num_heads_q == 1):
        size = (size + 3) // 4 * 4 + batch_size * rows * (HEAD_SIZE_V // 2 + 1)
    return size


def make_sparse_fakes(device_type: str, device_properties):
    """Operator name -> fake, for a library whose device tensors are on
    `device_type` (see _tracing.make_fakes)."""

    def is_device(t: torch.Tensor) -> bool:
        return t.device.type == device_type

    def checks(q, kcache, indices, topk_length, head_size_v, softmax_scale, plan, num_splits,
               out=None, softmax_lse=None, workspace=None):
        for t, name in ((q, "q"), (kcache, "kcache"), (indices, "indices"),
                        (plan, "tile_scheduler_metadata"), (num_splits, "num_splits")):
            _check(is_device(t), f"{name} must be on CUDA")
        _check(q.dim() == 4, lambda: f"q must have 4 dimensions (batch_size, query_len, "
                                     f"num_heads_q, {HEAD_SIZE_QK}), got {q.dim()}")
        _check(q.dtype in (torch.bfloat16, torch.float16),
               lambda: f"q must have dtype torch.bfloat16 or torch.float16, got {_name(q.dtype)}")
        _check(q.size(3) == HEAD_SIZE_QK,
               lambda: f"q must have head size {HEAD_SIZE_QK}, got {q.size(3)}")
        _check(1 <= q.size(2) <= _MAX_HEADS, lambda: (
            f"q must have 1 to {_MAX_HEADS} query heads (num_heads_q), got {q.size(2)}"))
        _check(q.stride(3) == 1 and _rows_16b_aligned(q),
               "q rows must be 16-byte aligned: contiguous last dimension, data pointer at a "
               "16-byte boundary and strides multiples of 8 elements")
        batch_size, query_len, heads = q.size(0), q.size(1), q.size(2)
        tokens = batch_size * query_len
        _check(tokens < MAX_BATCH_SIZE, lambda: (
            f"q must have fewer than {MAX_BATCH_SIZE} query tokens (batch_size x query_len: one "
            f"plan sequence each), got {tokens}"))
        _check(kcache.dim() == 4,
               lambda: f"kcache must have 4 dimensions (num_blocks, 64, 1, row), got {kcache.dim()}")
        if kcache.dtype == torch.uint8:
            _check(kcache.size(3) == _FP8_TILE_ROW_BYTES, lambda: (
                "kcache of dtype torch.uint8 (e4m3 codes with per-tile scales) must have rows of "
                f"{_FP8_TILE_ROW_BYTES} bytes, got {kcache.size(3)}"))
        else:
            _check(kcache.dtype == q.dtype, lambda: (
                f"kcache must have the dtype of q ({_name(q.dtype)}, rows of 576) or torch.uint8 "
                f"(rows of 656 bytes), got {_name(kcache.dtype)}"))
            _check(kcache.size(3) == HEAD_SIZE_QK, lambda: (
                f"kcache of dtype {_name(kcache.dtype)} must have rows of {HEAD_SIZE_QK} columns, "
                f"got {kcache.size(3)}"))
        _check(kcache.size(1) == TOKENS_PER_BLOCK and kcache.size(2) == 1, lambda: (
            f"kcache must have shape (num_blocks, {TOKENS_PER_BLOCK}, 1, row): pages of 64 rows "
            f"and one key head, got {list(kcache.shape)}"))
        _check(kcache.size(0) <= _INT32_MAX // TOKENS_PER_BLOCK, lambda: (
            f"kcache must have fewer than 2^25 pages (indices are int32), got {kcache.size(0)}"))
        _check(kcache.stride(3) == 1 and _rows_16b_aligned(kcache),
               "kcache rows must be 16-byte aligned: contiguous last dimension, data pointer at a "
               "16-byte boundary and strides multiples of 16 bytes")
        _check(indices.dtype == torch.int32,
               lambda: f"indices must have dtype torch.int32, got {_name(indices.dtype)}")
        _check(indices.dim() == 3 and indices.size(0) == batch_size
               and indices.size(1) == query_len, lambda: (
                   f"indices must have shape (batch_size, query_len, topk) = ({batch_size}, "
                   f"{query_len}, topk), got {list(indices.shape)}"))
        _check(indices.size(2) <= _INT32_MAX - TOKENS_PER_BLOCK,
               lambda: f"indices must have topk below 2^31 - 64, got {indices.size(2)}")
        _check(indices.size(2) == 0 or (indices.stride(2) == 1 and _address(indices) % 4 == 0),
               "indices must have a contiguous last dimension and be 4-byte aligned")
        if topk_length is not None:
            t = topk_length
            _check(is_device(t), "topk_length must be on CUDA")
            _check(t.dtype == torch.int32,
                   lambda: f"topk_length must have dtype torch.int32, got {_name(t.dtype)}")
            _check(t.dim() == 2 and t.size(0) == batch_size and t.size(1) == query_len, lambda: (
                f"topk_length must have shape (batch_size, query_len) = ({batch_size}, "
                f"{query_len}), got {list(t.shape)}"))
            _check(t.is_contiguous() and _address(t) % 4 == 0,
                   "topk_length must be contiguous and 4-byte aligned")
        _check(head_size_v == HEAD_SIZE_V, lambda: (
            f"mha_fwd_sparse_mla supports head_size_v == {HEAD_SIZE_V} only, got {head_size_v}"))
        _check(_float32_finite(softmax_scale) and _float32_finite(softmax_scale * _LOG2E),
               lambda: f"softmax_scale must be finite in float32, also times log2(e), got "
                       f"{softmax_scale:g}")
        _check(plan.dtype == torch.int32 and plan.dim() == 2
               and plan.size(1) == TILE_SCHEDULER_METADATA_SIZE, lambda: (
                   f"tile_scheduler_metadata must be int32 of shape (num_partitions, "
                   f"{TILE_SCHEDULER_METADATA_SIZE}), got {_name(plan.dtype)} {list(plan.shape)}"))
        _check(1 <= plan.size(0) <= MAX_PARTITIONS, lambda: (
            f"tile_scheduler_metadata must have 1 to {MAX_PARTITIONS} rows (partitions), got "
            f"{plan.size(0)}"))
        _check(plan.is_contiguous() and _address(plan) % 16 == 0,
               "tile_scheduler_metadata must be contiguous and 16-byte aligned")
        _check(num_splits.dtype == torch.int32 and num_splits.is_contiguous()
               and _address(num_splits) % 4 == 0,
               "num_splits must be contiguous int32, 4-byte aligned")
        _check(num_splits.dim() == 1 and num_splits.numel() >= tokens + 1, lambda: (
            f"num_splits must have at least batch_size x query_len + 1 ({tokens + 1}) entries, "
            f"got {list(num_splits.shape)}"))
        props = device_properties(q.device)
        if props is not None:
            _check(props[1] == 9 and props[2] == 0, lambda: (
                f"mha_fwd_sparse_mla needs a device of compute capability 9.0, got "
                f"{props[1]}.{props[2]}"))
        if out is not None:
            _written(out, "out", q.dtype, "the dtype of q", q, "q",
                     (batch_size, query_len, heads, HEAD_SIZE_V),
                     "(batch_size, query_len, num_heads_q, 512)")
            _written(softmax_lse, "softmax_lse", torch.float32, "dtype float32", q, "q",
                     (batch_size, heads, query_len), "(batch_size, num_heads_q, query_len)")
        if workspace is not None:
            needed = sparse_workspace_size(batch_size, query_len, heads, plan.size(0))
            _check(workspace.dtype == torch.float32, "workspace must have dtype float32")
            _check(workspace.device == q.device, "workspace must be on the device of q")
            _check(workspace.is_contiguous() and _address(workspace) % 16 == 0,
                   "workspace must be contiguous and 16-byte aligned")
            _check(workspace.numel() >= needed, lambda: (
                f"workspace must have at least {needed} float32 elements "
                f"(mha_fwd_kvcache_mla_workspace_size with num_heads_k 1), got "
                f"{workspace.numel()}"))
        return batch_size, query_len, heads

    def _written(t, name, dtype, dtype_name, like, like_name, shape, dims):
        _check(t.dtype == dtype, f"{name} must have {dtype_name}")
        _check(t.device == like.device, f"{name} must be on the device of {like_name}")
        _check(tuple(t.shape) == tuple(shape),
               lambda: f"{name} must have shape {dims} = {list(shape)}, got {list(t.shape)}")
        _check(t.is_contiguous(), f"{name} must be contiguous")
        _check(_address(t) % 16 == 0, f"{name} must be 16-byte aligned")

    def mha_fwd_sparse_mla_fake(q: torch.Tensor, kcache: torch.Tensor, indices: torch.Tensor,
                                topk_length: Optional[torch.Tensor], head_size_v: int,
                                softmax_scale: float, tile_scheduler_metadata: torch.Tensor,
                                num_splits: torch.Tensor) -> List[torch.Tensor]:
        batch_size, query_len, heads = checks(q, kcache, indices, topk_length, head_size_v,
                                              softmax_scale, tile_scheduler_metadata, num_splits)
        return [q.new_empty((batch_size, query_len, heads, HEAD_SIZE_V)),
                q.new_empty((batch_size, heads, query_len), dtype=torch.float32)]

    def mha_fwd_sparse_mla_out_fake(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                                    tile_scheduler_metadata, num_splits, out, softmax_lse,
                                    workspace) -> None:
        checks(q, kcache, indices, topk_length, head_size_v, softmax_scale,
               tile_scheduler_metadata, num_splits, out, softmax_lse, workspace)

    return {"mha_fwd_sparse_mla": mha_fwd_sparse_mla_fake,
            "mha_fwd_sparse_mla_out": mha_fwd_sparse_mla_out_fake}
