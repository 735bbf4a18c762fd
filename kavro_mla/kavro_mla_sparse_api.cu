// Host side of the sparse decoding operators: checks, the token-per-sequence
// record and the hand-over to the sparse launchers
// (kavro_fwd_mla_sparse_kernel.h). Each query token is one sequence of the
// split kernel's plan: its rows are the token's query heads, its keys the
// cache rows its index list names.
#include <torch/types.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "kavro_mla/kavro_caller_buffers.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_platform.h"

#line 20 "kavro_mla/kavro_mla_sparse_api"

namespace {
constexpr char kSparseOp[] = "mha_fwd_sparse_mla";
constexpr int64_t kMaxSparseHeads = 2 * kQueryTileRows;  // two query tiles per token
constexpr int64_t kFp8TileRowBytes = 656;  // 512 codes, 4 float32 scales, 64 bfloat16

#define KAVRO_SPARSE_CHECK(cond, ...)                                                    \
  if (C10_UNLIKELY_OR_CONST(!(cond))) {                                                  \
    ::c10::detail::torchCheckFail(kSparseOp, __FILE__, static_cast<uint32_t>(__LINE__), \
                                  TORCH_CHECK_MSG(cond, "", ##__VA_ARGS__));             \
  }

bool aligned(const at::Tensor& t, size_t bytes) {
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % bytes == 0;
}
// Rows read with 16-byte accesses: data at a 16-byte boundary, every stride
// but the last a multiple of 16 bytes.
bool rows_16b_aligned(const at::Tensor& t) {
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    if (t.stride(d) * int64_t(t.element_size()) % 16 != 0) return false;
  }
  return aligned(t, 16);
}

void check_device_tensor(const at::Tensor& t, const char* name) {
  KAVRO_SPARSE_CHECK(t.defined(), name, " must be a tensor, got None (an undefined tensor)");
  KAVRO_SPARSE_CHECK(kavro::platform::is_device_tensor(t), name, " must be on CUDA");
}

// The extents of a checked call.
struct Sparse_dims {
  int64_t batch_size, query_len, num_heads_q, topk, num_blocks;
  bool fp8_tiles;
  int64_t tokens() const { return batch_size * query_len; }
};

Sparse_dims check_sparse_inputs(const at::Tensor& q, const at::Tensor& kcache,
                                const at::Tensor& indices,
                                const std::optional<at::Tensor>& topk_length,
                                const int64_t head_size_v, const double softmax_scale,
                                const at::Tensor& tile_scheduler_metadata,
                                const at::Tensor& num_splits) {
  check_device_tensor(q, "q");
  check_device_tensor(kcache, "kcache");
  check_device_tensor(indices, "indices");
  check_device_tensor(tile_scheduler_metadata, "tile_scheduler_metadata");
  check_device_tensor(num_splits, "num_splits");
  KAVRO_SPARSE_CHECK(q.dim() == 4, "q must have 4 dimensions (batch_size, query_len, num_heads_q, ",
                     kHeadSizeQK, "), got ", q.dim());
  KAVRO_SPARSE_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
                     "q must have dtype torch.bfloat16 or torch.float16, got ", q.scalar_type());
  KAVRO_SPARSE_CHECK(q.size(3) == kHeadSizeQK, "q must have head size ", kHeadSizeQK, ", got ",
                     q.size(3));
  KAVRO_SPARSE_CHECK(q.size(2) >= 1 && q.size(2) <= kMaxSparseHeads,
                     "q must have 1 to ", kMaxSparseHeads, " query heads (num_heads_q), got ",
                     q.size(2));
  KAVRO_SPARSE_CHECK(q.stride(3) == 1 && rows_16b_aligned(q),
                     "q rows must be 16-byte aligned: contiguous last dimension, data pointer at "
                     "a 16-byte boundary and strides multiples of 8 elements");
  Sparse_dims d{q.size(0), q.size(1), q.size(2), 0, 0, false};
  KAVRO_SPARSE_CHECK(d.tokens() < MaxBatchSize, "q must have fewer than ", MaxBatchSize,
                     " query tokens (batch_size x query_len: one plan sequence each), got ",
                     d.tokens());

  KAVRO_SPARSE_CHECK(kcache.dim() == 4,
                     "kcache must have 4 dimensions (num_blocks, 64, 1, row), got ", kcache.dim());
  if (kcache.scalar_type() == at::kByte) {
    d.fp8_tiles = true;
    KAVRO_SPARSE_CHECK(kcache.size(3) == kFp8TileRowBytes,
                       "kcache of dtype torch.uint8 (e4m3 codes with per-tile scales) must have "
                       "rows of ",
                       kFp8TileRowBytes, " bytes, got ", kcache.size(3));
  } else {
    KAVRO_SPARSE_CHECK(kcache.scalar_type() == q.scalar_type(),
                       "kcache must have the dtype of q (", q.scalar_type(),
                       ", rows of 576) or torch.uint8 (rows of 656 bytes), got ",
                       kcache.scalar_type());
    KAVRO_SPARSE_CHECK(kcache.size(3) == kHeadSizeQK, "kcache of dtype ", kcache.scalar_type(),
                       " must have rows of ", kHeadSizeQK, " columns, got ", kcache.size(3));
  }
  KAVRO_SPARSE_CHECK(kcache.size(1) == kTokensPerBlock && kcache.size(2) == 1,
                     "kcache must have shape (num_blocks, ", kTokensPerBlock,
                     ", 1, row): pages of 64 rows and one key head, got ", kcache.sizes());
  KAVRO_SPARSE_CHECK(kcache.size(0) <= INT32_MAX / kTokensPerBlock,
                     "kcache must have fewer than 2^25 pages (indices are int32), got ",
                     kcache.size(0));
  KAVRO_SPARSE_CHECK(kcache.stride(3) == 1 && rows_16b_aligned(kcache),
                     "kcache rows must be 16-byte aligned: contiguous last dimension, data "
                     "pointer at a 16-byte boundary and strides multiples of 16 bytes");
  d.num_blocks = kcache.size(0);

  KAVRO_SPARSE_CHECK(indices.scalar_type() == at::kInt, "indices must have dtype torch.int32, got ",
                     indices.scalar_type());
  KAVRO_SPARSE_CHECK(indices.dim() == 3 && indices.size(0) == d.batch_size &&
                         indices.size(1) == d.query_len,
                     "indices must have shape (batch_size, query_len, topk) = (", d.batch_size,
                     ", ", d.query_len, ", topk), got ", indices.sizes());
  KAVRO_SPARSE_CHECK(indices.size(2) <= INT32_MAX - kTokensPerBlock,
                     "indices must have topk below 2^31 - 64, got ", indices.size(2));
  KAVRO_SPARSE_CHECK(indices.size(2) == 0 || (indices.stride(2) == 1 && aligned(indices, 4)),
                     "indices must have a contiguous last dimension and be 4-byte aligned");
  d.topk = indices.size(2);
  if (topk_length.has_value() && topk_length->defined()) {
    const at::Tensor& t = *topk_length;
    KAVRO_SPARSE_CHECK(kavro::platform::is_device_tensor(t), "topk_length must be on CUDA");
    KAVRO_SPARSE_CHECK(t.scalar_type() == at::kInt, "topk_length must have dtype torch.int32, got ",
                       t.scalar_type());
    KAVRO_SPARSE_CHECK(t.dim() == 2 && t.size(0) == d.batch_size && t.size(1) == d.query_len,
                       "topk_length must have shape (batch_size, query_len) = (", d.batch_size,
                       ", ", d.query_len, "), got ", t.sizes());
    KAVRO_SPARSE_CHECK(t.is_contiguous() && aligned(t, 4),
                       "topk_length must be contiguous and 4-byte aligned");
  }
  KAVRO_SPARSE_CHECK(head_size_v == kHeadSizeV, "mha_fwd_sparse_mla supports head_size_v == ",
                     kHeadSizeV, " only, got ", head_size_v);
  KAVRO_SPARSE_CHECK(
      std::isfinite(softmax_scale) && std::isfinite(static_cast<float>(softmax_scale)) &&
          std::isfinite(static_cast<float>(softmax_scale * M_LOG2E)),
      "softmax_scale must be finite in float32, also times log2(e), got ", softmax_scale);

  KAVRO_SPARSE_CHECK(tile_scheduler_metadata.scalar_type() == at::kInt &&
                         tile_scheduler_metadata.dim() == 2 &&
                         tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
                     "tile_scheduler_metadata must be int32 of shape (num_partitions, ",
                     TileSchedulerMetaDataSize, "), got ", tile_scheduler_metadata.scalar_type(),
                     " ", tile_scheduler_metadata.sizes());
  KAVRO_SPARSE_CHECK(tile_scheduler_metadata.size(0) >= 1 &&
                         tile_scheduler_metadata.size(0) <= kMaxPartitions,
                     "tile_scheduler_metadata must have 1 to ", kMaxPartitions,
                     " rows (partitions), got ", tile_scheduler_metadata.size(0));
  KAVRO_SPARSE_CHECK(tile_scheduler_metadata.is_contiguous() && aligned(tile_scheduler_metadata, 16),
                     "tile_scheduler_metadata must be contiguous and 16-byte aligned");
  KAVRO_SPARSE_CHECK(num_splits.scalar_type() == at::kInt && num_splits.is_contiguous() &&
                         aligned(num_splits, 4),
                     "num_splits must be contiguous int32, 4-byte aligned");
  KAVRO_SPARSE_CHECK(num_splits.dim() == 1 && num_splits.numel() >= d.tokens() + 1,
                     "num_splits must have at least batch_size x query_len + 1 (", d.tokens() + 1,
                     ") entries, got ", num_splits.sizes());
  // The call runs on the device of q: compute capability 9.0 exactly.
  const auto props = kavro::platform::current_device_props();
  KAVRO_SPARSE_CHECK(props.major == 9 && props.minor == 0,
                     "mha_fwd_sparse_mla needs a device of compute capability 9.0, got ",
                     props.major, ".", props.minor);
  return d;
}

// The caller's results of the out variant.
void check_sparse_results(const kavro::host::Caller_buffers& caller, const at::Tensor& q,
                          const Sparse_dims& d) {
  kavro::host::check_written(kSparseOp, caller.out, "out", q.scalar_type(), "the dtype of q", q,
                             "q", {d.batch_size, d.query_len, d.num_heads_q, kHeadSizeV},
                             "(batch_size, query_len, num_heads_q, 512)");
  kavro::host::check_written(kSparseOp, caller.softmax_lse, "softmax_lse", at::kFloat,
                             "dtype float32", q, "q", {d.batch_size, d.num_heads_q, d.query_len},
                             "(batch_size, num_heads_q, query_len)");
}

template <bool kCallerOwned>
std::vector<at::Tensor> mha_fwd_sparse_mla(const at::Tensor& q, const at::Tensor& kcache,
                                           const at::Tensor& indices,
                                           const std::optional<at::Tensor>& topk_length,
                                           const int64_t head_size_v, const double softmax_scale,
                                           const at::Tensor& tile_scheduler_metadata,
                                           const at::Tensor& num_splits,
                                           const kavro::host::Caller_buffers* caller,
                                           const at::Tensor* workspace) {
  KAVRO_SPARSE_CHECK(q.defined(), "q must be a tensor, got None (an undefined tensor)");
  kavro::platform::Device_guard device_guard{q};
  const Sparse_dims d = check_sparse_inputs(q, kcache, indices, topk_length, head_size_v,
                                            softmax_scale, tile_scheduler_metadata, num_splits);
  if (caller != nullptr) check_sparse_results(*caller, q, d);
  const int64_t tokens = d.tokens();
  const int64_t heads = d.num_heads_q;
  const int64_t num_partitions = tile_scheduler_metadata.size(0);
  const auto opts = q.options();
  // The log-sum-exp as the kernels write it, (token, head): the caller's
  // (batch, head, query position) when one of query_len and num_heads_q is 1.
  const bool lse_in_place = kavro::host::regrouped_in_place(d.query_len, heads);
  const int64_t slots = tokens + num_partitions;
  at::Tensor out, lse, lse_rows, out_accum, lse_accum;
  if (caller != nullptr) {
    out = caller->out;
    lse = caller->softmax_lse;
  } else {
    out = at::empty({d.batch_size, d.query_len, heads, kHeadSizeV}, opts);
    if (lse_in_place) lse = at::empty({d.batch_size, heads, d.query_len}, opts.dtype(at::kFloat));
  }
  if (workspace != nullptr) {
    // The paged operator's workspace of one key head holds the sparse
    // partial buffers ((tokens + partitions) x heads rows) and the staged
    // log-sum-exp.
    const int64_t needed = mha_fwd_kvcache_mla_workspace_size(
        d.batch_size, d.query_len, heads, 1, num_partitions, kHeadSizeV);
    KAVRO_SPARSE_CHECK(workspace->scalar_type() == at::kFloat, "workspace must have dtype float32");
    KAVRO_SPARSE_CHECK(workspace->device() == q.device(), "workspace must be on the device of q");
    KAVRO_SPARSE_CHECK(workspace->is_contiguous() && kavro::host::aligned_16b(*workspace),
                       "workspace must be contiguous and 16-byte aligned");
    KAVRO_SPARSE_CHECK(workspace->numel() >= needed, "workspace must have at least ", needed,
                       " float32 elements (mha_fwd_kvcache_mla_workspace_size with num_heads_k "
                       "1), got ",
                       workspace->numel());
    const at::Tensor flat = workspace->view({-1});
    const int64_t o_size = slots * heads * kHeadSizeV, l_size = slots * heads;
    out_accum = flat.narrow(0, 0, o_size).view({slots, 1, heads, kHeadSizeV});
    lse_accum = flat.narrow(0, o_size, l_size).view({slots, 1, heads});
    if (!lse_in_place)
      lse_rows = flat.narrow(0, (o_size + l_size + 3) / 4 * 4, tokens * heads).view({tokens, heads});
  } else {
    out_accum = at::empty({slots, 1, heads, kHeadSizeV}, opts.dtype(at::kFloat));
    lse_accum = at::empty({slots, 1, heads}, opts.dtype(at::kFloat));
    if (!lse_in_place) lse_rows = at::empty({tokens, heads}, opts.dtype(at::kFloat));
  }
  if (lse_in_place) lse_rows = lse.view({tokens, heads});
  // The caller's layout of a staged log-sum-exp: a copy queued after the
  // kernels into the caller's tensor, or (allocating) a new contiguous one.
  auto results = [&]() -> std::vector<at::Tensor> {
    if (lse_in_place) return {out, lse};
    const at::Tensor staged = lse_rows.view({d.batch_size, d.query_len, heads}).transpose(1, 2);
    if constexpr (kCallerOwned) {
      lse.copy_(staged);
      return {out, lse};
    } else {
      return {out, staged.contiguous()};
    }
  };
  if (tokens == 0) return results();

  const at::Tensor q_rows = q.reshape({tokens, heads, 1, kHeadSizeQK});
  const at::Tensor entries = indices.reshape({tokens, d.topk});
  const at::Tensor lengths =
      topk_length.has_value() && topk_length->defined()
          ? topk_length->view({tokens})
          : at::full({tokens}, d.topk, indices.options());
  KAVRO_SPARSE_CHECK(rows_16b_aligned(q_rows), "q rows must be 16-byte aligned");

  Kavro_fwd_mla_params params = {};
  params.batch_size = int(tokens);
  params.seqlen_q = int(heads);
  params.d_qk = kHeadSizeQK;
  params.d_v = kHeadSizeV;
  params.num_heads = 1;
  params.heads_ratio = 1;
  params.num_heads_per_head_k = int(heads);
  params.is_causal = false;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * M_LOG2E);
  params.seqlens_k_ptr = lengths.data_ptr<int>();
  params.q_ptr = q_rows.data_ptr();
  params.k_ptr = params.v_ptr = kcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.lse_ptr = lse_rows.data_ptr();
  params.q_batch_stride = q_rows.stride(0);
  params.q_row_stride = q_rows.stride(1);
  params.q_head_stride = q_rows.stride(2);
  params.k_batch_stride = params.v_batch_stride = kcache.stride(0);
  params.k_row_stride = params.v_row_stride = kcache.stride(1);
  params.k_head_stride = params.v_head_stride = kcache.stride(2);
  params.o_batch_stride = heads * kHeadSizeV;  // out: (tokens, heads, 1, 512)
  params.o_row_stride = kHeadSizeV;
  params.o_head_stride = kHeadSizeV;
  params.block_table_ptr = d.topk > 0 ? entries.data_ptr<int>() : lengths.data_ptr<int>();
  params.block_table_batch_stride = d.topk > 0 ? entries.stride(0) : 0;
  params.page_block_size = kTokensPerBlock;
  params.num_blocks = int(d.num_blocks);
  params.max_num_blocks_per_seq = int((d.topk + kTokensPerBlock - 1) / kTokensPerBlock);
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = int(num_partitions);
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.lse_accum_ptr = lse_accum.data_ptr();
  params.o_accum_ptr = out_accum.data_ptr();
  params.topk = int(d.topk);

  {
    kavro::platform::Exposed_tensors exposed;
    const at::Tensor* call_tensors[] = {&q_rows,    &kcache,    &entries,
                                        &lengths,   &out,       &lse_rows,
                                        &tile_scheduler_metadata, &num_splits,
                                        &lse_accum, &out_accum};
    for (const at::Tensor* t : call_tensors) exposed.add(*t);
    const auto stream = kavro::platform::current_stream();
    const bool bf16 = q.scalar_type() == at::kBFloat16;
    if (d.fp8_tiles) {
      bf16 ? run_mha_fwd_sparse_mla<cutlass::bfloat16_t, true>(params, stream)
           : run_mha_fwd_sparse_mla<cutlass::half_t, true>(params, stream);
    } else {
      bf16 ? run_mha_fwd_sparse_mla<cutlass::bfloat16_t, false>(params, stream)
           : run_mha_fwd_sparse_mla<cutlass::half_t, false>(params, stream);
    }
  }
  return results();
}
}  // namespace

std::vector<at::Tensor> mha_fwd_sparse_mla(const at::Tensor& q, const at::Tensor& kcache,
                                           const at::Tensor& indices,
                                           const std::optional<at::Tensor>& topk_length,
                                           const int64_t head_size_v, const double softmax_scale,
                                           const at::Tensor& tile_scheduler_metadata,
                                           const at::Tensor& num_splits) {
  return mha_fwd_sparse_mla<false>(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                                   tile_scheduler_metadata, num_splits, nullptr, nullptr);
}

void mha_fwd_sparse_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                            const at::Tensor& indices,
                            const std::optional<at::Tensor>& topk_length,
                            const int64_t head_size_v, const double softmax_scale,
                            const at::Tensor& tile_scheduler_metadata,
                            const at::Tensor& num_splits, const at::Tensor& out,
                            const at::Tensor& softmax_lse,
                            const std::optional<at::Tensor>& workspace) {
  const kavro::host::Caller_buffers caller{out, softmax_lse};
  mha_fwd_sparse_mla<true>(q, kcache, indices, topk_length, head_size_v, softmax_scale,
                           tile_scheduler_metadata, num_splits, &caller,
                           workspace.has_value() && workspace->defined() ? &*workspace : nullptr);
}
