#pragma once
// The buffers of the operators (host code only): the caller-owned tensors of
// the out variants, the extents of a checked forward call, and the buffers its
// kernels write (kavro_mla_buffers.cu). Their checks are the table's
// (kavro_mla_validation.h).

#include <ATen/ATen.h>

#include <cstdint>
#include <vector>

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

// The extents of a forward call whose checks passed (each fits 32 bits).
struct Forward_shape {
  int64_t batch_size;   // of q: batch_size x query_len x query_heads x head_size
  int64_t query_len;    // the caller's seqlen_q
  int64_t query_heads;  // the caller's num_heads
  int64_t head_size;
  int64_t max_num_blocks_per_seq;  // of block_table: batch_size x max_num_blocks_per_seq
  int64_t num_blocks;  // of kcache: num_blocks x page_block_size x num_heads_k x head_size
  int64_t page_block_size;
  int64_t num_heads_k;
  // The query heads sharing one key head become extra query rows of it.
  int64_t num_heads_per_head_k;
  int64_t seqlen_q;  // regrouped rows per key head: query_len x num_heads_per_head_k
  int64_t head_size_v;
  int64_t num_partitions;  // plan rows
  bool is_causal;          // a query of one position sees every key either way
};

// What the kernels write: the regrouped results and the partial buffers.
struct Forward_buffers {
  at::Tensor out;                // batch_size x seqlen_q x num_heads_k x head_size_v
  at::Tensor softmax_lse;        // batch_size x num_heads_k x seqlen_q, float32
  at::Tensor softmax_lse_accum;  // slots x num_heads_k x seqlen_q x (lse, stamp), float32
  at::Tensor out_accum;          // slots x num_heads_k x seqlen_q x head_size_v, float32
};

// The regrouped results are views of the caller's layout when query_len is 1
// or one query head shares each key head; otherwise the kernels write them to
// a staging area of the workspace, copied to the caller's layout after them.
inline bool regrouped_in_place(int64_t query_len, int64_t num_heads_per_head_k) {
  return query_len == 1 || num_heads_per_head_k == 1;
}

// The buffers of a checked call: the regrouped results are new tensors, views
// of the caller's, or the staging area after the partial buffers in the
// caller's workspace; the partial buffers are new tensors or the head of the
// workspace. Both forward operators share the layout (the combine kernel is
// the same), so one workspace size serves both.
Forward_buffers forward_buffers(const at::Tensor& q_rows, const Forward_shape& s,
                                const Caller_buffers* caller,  // null: new results
                                const at::Tensor* workspace);  // null: new scratch

// The results in the caller's layout: {out (batch_size x query_len x
// query_heads x head_size_v), softmax_lse (batch_size x query_heads x
// query_len)}, views where they can be, copies queued on the stream otherwise.
std::vector<at::Tensor> caller_layout(const Forward_buffers& b, const Forward_shape& s);

// The staged results copied into the caller's (queued after the kernels on
// the same stream); nothing where the kernels wrote the caller's directly.
void copy_staged_results(const Forward_buffers& b, const Caller_buffers& caller,
                         const Forward_shape& s);

}  // namespace host
}  // namespace kavro
