#pragma once
// Caller-owned tensors of the out variants (host code only): the records that
// carry them and their checks.

#include <ATen/ATen.h>

#include <cstdint>

namespace kavro {
namespace host {

// Caller-owned plan tensors of get_mla_metadata_out.
struct Caller_plan {
  const at::Tensor& tile_scheduler_metadata;  // num_partitions x TileSchedulerMetaDataSize
  const at::Tensor& num_splits;               // batch_size + 1
};

// Caller-owned results of mha_fwd_kvcache_mla_out and mha_fwd_kvcache_mla_fp8_out.
struct Caller_buffers {
  const at::Tensor& out;          // batch_size x query_len x query_heads x head_size_v
  const at::Tensor& softmax_lse;  // batch_size x query_heads x query_len, float32
};

inline bool aligned_16b(const at::Tensor& t) {
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % 16 == 0;
}

// TORCH_CHECK raised as from the operator `op` (TORCH_CHECK names the
// enclosing function), so that a refusal names the operator that was called.
#define KAVRO_WRITTEN_CHECK(op, cond, ...)                                       \
  if (C10_UNLIKELY_OR_CONST(!(cond))) {                                          \
    ::c10::detail::torchCheckFail(op, __FILE__, static_cast<uint32_t>(__LINE__), \
                                  TORCH_CHECK_MSG(cond, "", ##__VA_ARGS__));     \
  }

// A caller-owned tensor the kernels of operator `op` write: its dtype,
// device, shape, contiguity and 16-byte alignment, each with its own message.
inline void check_written(const char* op, const at::Tensor& t, const char* name,
                          at::ScalarType dtype, const char* dtype_name, const at::Tensor& like,
                          const char* like_name, at::IntArrayRef shape, const char* dims) {
  KAVRO_WRITTEN_CHECK(op, t.scalar_type() == dtype, name, " must have ", dtype_name);
  KAVRO_WRITTEN_CHECK(op, t.device() == like.device(), name, " must be on the device of ",
                      like_name);
  KAVRO_WRITTEN_CHECK(op, t.sizes() == shape, name, " must have shape ", dims, " = ", shape,
                      ", got ", t.sizes());
  KAVRO_WRITTEN_CHECK(op, t.is_contiguous(), name, " must be contiguous");
  KAVRO_WRITTEN_CHECK(op, aligned_16b(t), name, " must be 16-byte aligned");
}

// The regrouped results are views of the caller's layout when query_len is 1
// or one query head shares each key head; otherwise the kernels write them to
// a staging area of the workspace, copied to the caller's layout after them.
inline bool regrouped_in_place(int64_t query_len, int64_t num_heads_per_head_k) {
  return query_len == 1 || num_heads_per_head_k == 1;
}

}  // namespace host
}  // namespace kavro
