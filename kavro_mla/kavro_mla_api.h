#pragma once
// The host functions of the operators, for C++ callers (an engine's own
// operators). PyTorch's headers are all this header needs: no CUDA headers,
// no launch internals.

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <vector>

// Neither function modifies or rebinds a tensor it is given; both raise
// PyTorch's error (c10::Error) on refused input and on CUDA errors.

// Plans a batch: {tile_scheduler_metadata (num_partitions x 8), num_splits
// (batch_size + 1)}, int32 on the device of seqlens_k.
std::vector<at::Tensor> get_mla_metadata(const at::Tensor& seqlens_k,
                                         const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k);

// Attention of a decoding step's queries over the paged cache: {out, softmax_lse}.
std::vector<at::Tensor> mha_fwd_kvcache_mla(
    const at::Tensor& q,       // batch_size x seqlen_q x num_heads x head_size
    const at::Tensor& kcache,  // num_blocks x page_block_size x num_heads_k x head_size
    const std::optional<at::Tensor>&
        vcache_,  // num_blocks x page_block_size x num_heads_k x head_size_v
    const int64_t head_size_v,
    const at::Tensor& seqlens_k,    // batch_size
    const at::Tensor& block_table,  // batch_size x max_num_blocks_per_seq
    const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata,  // num_partitions x TileSchedulerMetaDataSize
    const at::Tensor& num_splits                // batch_size + 1
);

// get_mla_metadata into caller-owned plan tensors of the shapes it returns
// (int32, contiguous, 16-byte aligned, on the device of seqlens_k).
void get_mla_metadata_out(const at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                          const int64_t num_heads_k,
                          const at::Tensor& tile_scheduler_metadata,  // num_partitions x 8
                          const at::Tensor& num_splits);              // batch_size + 1

// float32 elements of the workspace mha_fwd_kvcache_mla_out and
// mha_fwd_kvcache_mla_fp8_out need.
int64_t mha_fwd_kvcache_mla_workspace_size(const int64_t batch_size, const int64_t query_len,
                                           const int64_t num_heads_q, const int64_t num_heads_k,
                                           const int64_t num_partitions, const int64_t head_size_v);

// mha_fwd_kvcache_mla into caller-owned results (contiguous, 16-byte aligned,
// on the device of q) with caller-owned scratch (workspace: float32,
// contiguous, 16-byte aligned, at least mha_fwd_kvcache_mla_workspace_size
// elements; absent: allocated by the call).
void mha_fwd_kvcache_mla_out(
    const at::Tensor& q, const at::Tensor& kcache, const std::optional<at::Tensor>& vcache_,
    const int64_t head_size_v, const at::Tensor& seqlens_k, const at::Tensor& block_table,
    const double softmax_scale, bool is_causal_, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits,
    const at::Tensor& out,          // batch_size x seqlen_q x num_heads x head_size_v
    const at::Tensor& softmax_lse,  // batch_size x num_heads x seqlen_q, float32
    const std::optional<at::Tensor>& workspace);

// One decoding step over an FP8 (e4m3) key cache: kcache float8_e4m3fn
// (num_blocks x 64 x num_heads_k x 576), the values its first 512 columns; q
// bfloat16 or float16 (the output's type); k_scale one float32 on q's device
// (a code's value is code x k_scale), read by the kernel only. The plan
// comes from get_mla_metadata.
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& k_scale);

// mha_fwd_kvcache_mla_fp8 into caller-owned results and scratch, checked
// and laid out as for mha_fwd_kvcache_mla_out (the same workspace size).
void mha_fwd_kvcache_mla_fp8_out(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& k_scale,
    const at::Tensor& out,          // batch_size x seqlen_q x num_heads x head_size_v
    const at::Tensor& softmax_lse,  // batch_size x num_heads x seqlen_q, float32
    const std::optional<at::Tensor>& workspace);

// Sparse decoding: each query token attends to the cache rows its index list
// names (kavro_mla_sparse_api.cu). kcache is (num_blocks, 64, 1, 576) in q's
// dtype or (num_blocks, 64, 1, 656) torch.uint8 (e4m3 codes with per-tile
// scales); the plan is get_mla_metadata over one length per query token.
std::vector<at::Tensor> mha_fwd_sparse_mla(
    const at::Tensor& q,        // batch_size x query_len x num_heads_q x 576
    const at::Tensor& kcache,   // num_blocks x 64 x 1 x (576 or 656 bytes)
    const at::Tensor& indices,  // batch_size x query_len x topk, int32
    const std::optional<at::Tensor>& topk_length,  // batch_size x query_len, int32
    const int64_t head_size_v, const double softmax_scale,
    const at::Tensor& tile_scheduler_metadata,  // num_partitions x TileSchedulerMetaDataSize
    const at::Tensor& num_splits);              // batch_size x query_len + 1

void mha_fwd_sparse_mla_out(
    const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& indices,
    const std::optional<at::Tensor>& topk_length, const int64_t head_size_v,
    const double softmax_scale, const at::Tensor& tile_scheduler_metadata,
    const at::Tensor& num_splits,
    const at::Tensor& out,          // batch_size x query_len x num_heads_q x 512
    const at::Tensor& softmax_lse,  // batch_size x num_heads_q x query_len, float32
    const std::optional<at::Tensor>& workspace);
