// The buffers a forward call writes: the regrouped results (new tensors,
// views of the caller's, or the staging area of the caller's workspace), the
// partial results (new tensors or the head of the workspace), the workspace
// size, and the results as the caller sees them. Their checks are the
// table's (kavro_mla_validation.h); this unit takes them as passed.
#include <torch/types.h>

#include <cstdint>
#include <vector>

#include "kavro_mla/kavro_caller_buffers.h"
#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_mla_validation.h"

namespace {
// a x b + c, false where a step leaves int64_t.
bool mul_add(int64_t a, int64_t b, int64_t c, int64_t* result) {
  int64_t product = 0;
  return !__builtin_mul_overflow(a, b, &product) && !__builtin_add_overflow(product, c, result);
}
}  // namespace

int64_t mha_fwd_kvcache_mla_workspace_size(const int64_t batch_size, const int64_t query_len,
                                           const int64_t num_heads_q, const int64_t num_heads_k,
                                           const int64_t num_partitions,
                                           const int64_t head_size_v) {
  kavro::checks::check_mha_fwd_kvcache_mla_workspace_size("mha_fwd_kvcache_mla_workspace_size",
                                                          batch_size, query_len, num_heads_q,
                                                          num_heads_k, num_partitions, head_size_v);
  const int64_t heads_per_head_k = num_heads_q / num_heads_k;
  // o_accum, then lse_accum (lse, stamp): the partial results of batch_size + num_partitions
  // slots of the regrouped rows of one sequence; then, where the results cannot
  // be views of the caller's, the staging area: the regrouped output (16-bit
  // elements, from a 16-byte boundary) and log-sum-exp. Every step in 64 bits,
  // refused where one would wrap.
  int64_t rows = 0, slots = 0, size = 0, staged = 0;
  bool fits = mul_add(query_len, heads_per_head_k * num_heads_k, 0, &rows) &&
              mul_add(batch_size, 1, num_partitions, &slots) && mul_add(slots, rows, 0, &size) &&
              mul_add(size, head_size_v + 2, 0, &size);
  if (fits && !kavro::host::regrouped_in_place(query_len, heads_per_head_k)) {
    fits = mul_add(batch_size, rows, 0, &staged) &&
           mul_add(staged, head_size_v / 2 + 1, 0, &staged) && mul_add(size, 1, 3, &size) &&
           mul_add(size / 4, 4, staged, &size);
  }
  TORCH_CHECK(fits,
              "mha_fwd_kvcache_mla_workspace_size: the workspace of batch_size = ", batch_size,
              ", query_len = ", query_len, ", num_heads_q = ", num_heads_q,
              ", num_heads_k = ", num_heads_k, ", num_partitions = ", num_partitions,
              ", head_size_v = ", head_size_v, " has more than 2^63 - 1 float32 elements");
  return size;
}

namespace kavro {
namespace host {
namespace {
// New regrouped results: {out, softmax_lse}.
std::vector<at::Tensor> new_regrouped_results(const at::TensorOptions& opts,
                                              const Forward_shape& s) {
  return {at::empty({s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size_v}, opts),
          at::empty({s.batch_size, s.num_heads_k, s.seqlen_q}, opts.dtype(at::kFloat))};
}

// New partial buffers of batch_size + num_partitions slots: {softmax_lse_accum, out_accum}.
std::vector<at::Tensor> new_partial_buffers(const at::TensorOptions& opts, const Forward_shape& s) {
  const int64_t slots = s.batch_size + s.num_partitions;
  return {at::empty({slots, s.num_heads_k, s.seqlen_q, 2}, opts.dtype(at::kFloat)),
          at::empty({slots, s.num_heads_k, s.seqlen_q, s.head_size_v}, opts.dtype(at::kFloat))};
}
}  // namespace

Forward_buffers forward_buffers(const at::Tensor& q_rows, const Forward_shape& s,
                                const Caller_buffers* caller, const at::Tensor* workspace) {
  Forward_buffers b;
  const at::TensorOptions opts = q_rows.options();
  const bool in_place = regrouped_in_place(s.query_len, s.num_heads_per_head_k);
  if (caller != nullptr && in_place) {
    // Regrouped row r of key head k is query position r / num_heads_per_head_k
    // of query head k x num_heads_per_head_k + r % num_heads_per_head_k: one
    // row stride when one of the two is 1.
    const int64_t row_stride = s.num_heads_per_head_k == 1 ? caller->out.stride(1) : s.head_size_v;
    b.out = caller->out.as_strided(
        {s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size_v},
        {caller->out.stride(0), row_stride, s.num_heads_per_head_k * s.head_size_v, 1},
        caller->out.storage_offset());
    b.softmax_lse = caller->softmax_lse.view({s.batch_size, s.num_heads_k, s.seqlen_q});
  }
  if (workspace == nullptr) {
    const auto partial = new_partial_buffers(opts, s);
    b.softmax_lse_accum = partial[0];
    b.out_accum = partial[1];
    if (caller == nullptr || !in_place) {
      const auto results = new_regrouped_results(opts, s);
      b.out = results[0];
      b.softmax_lse = results[1];
    }
    return b;
  }
  // The caller's scratch: o_accum, lse_accum, then the staging area if any.
  const int64_t slots = s.batch_size + s.num_partitions;
  const at::Tensor flat = workspace->view({-1});
  const int64_t o_accum_size = slots * s.num_heads_k * s.seqlen_q * s.head_size_v;
  const int64_t lse_accum_size = slots * s.num_heads_k * s.seqlen_q * 2;
  b.out_accum =
      flat.narrow(0, 0, o_accum_size).view({slots, s.num_heads_k, s.seqlen_q, s.head_size_v});
  b.softmax_lse_accum =
      flat.narrow(0, o_accum_size, lse_accum_size).view({slots, s.num_heads_k, s.seqlen_q, 2});
  if (!in_place) {
    const int64_t staged = (o_accum_size + lse_accum_size + 3) / 4 * 4;
    const int64_t out_size = s.batch_size * s.seqlen_q * s.num_heads_k * s.head_size_v / 2;
    b.out = flat.narrow(0, staged, out_size)
                .view(q_rows.scalar_type())
                .view({s.batch_size, s.seqlen_q, s.num_heads_k, s.head_size_v});
    b.softmax_lse = flat.narrow(0, staged + out_size, s.batch_size * s.num_heads_k * s.seqlen_q)
                        .view({s.batch_size, s.num_heads_k, s.seqlen_q});
  }
  return b;
}

std::vector<at::Tensor> caller_layout(const Forward_buffers& b, const Forward_shape& s) {
  const int64_t groups = s.num_heads_per_head_k;
  return {b.out.view({s.batch_size, s.query_len, groups, s.num_heads_k, s.head_size_v})
              .transpose(2, 3)
              .reshape({s.batch_size, s.query_len, s.query_heads, s.head_size_v})
              .contiguous(),
          b.softmax_lse.view({s.batch_size, s.num_heads_k, s.query_len, groups})
              .transpose(2, 3)
              .reshape({s.batch_size, s.query_heads, s.query_len})
              .contiguous()};
}

void copy_staged_results(const Forward_buffers& b, const Caller_buffers& caller,
                         const Forward_shape& s) {
  if (regrouped_in_place(s.query_len, s.num_heads_per_head_k)) return;
  const int64_t groups = s.num_heads_per_head_k;
  caller.out.view({s.batch_size, s.query_len, s.num_heads_k, groups, s.head_size_v})
      .copy_(b.out.view({s.batch_size, s.query_len, groups, s.num_heads_k, s.head_size_v})
                 .transpose(2, 3));
  caller.softmax_lse.view({s.batch_size, s.num_heads_k, groups, s.query_len})
      .copy_(
          b.softmax_lse.view({s.batch_size, s.num_heads_k, s.query_len, groups}).transpose(2, 3));
}

}  // namespace host
}  // namespace kavro
