#pragma once
// The operators' argument checks (host code only), generated from their one
// source, the table in torch-ext/kavro_mla/_checks.py: check_<operator>(op,
// <its arguments>) raises PyTorch's error for the first argument the
// operator refuses, before anything is allocated or launched. Absent
// optional tensors are passed as undefined tensors.

#include <ATen/ATen.h>

#include <cstdint>

namespace kavro {
namespace checks {

// The source location refusals carry: the callers' name for the host unit.
constexpr char kCheckUnit[] = "kavro_mla/kavro_mla_api";

#include "kavro_mla/kavro_checks_table.inc"

// Plan rows for a device of `sm_count` multiprocessors: multiprocessors per
// key head, divided by the groups of 64 query heads per key head (both
// rounding toward zero; 0 for a zero divisor).
int64_t num_partitions(int64_t sm_count, int64_t num_heads_per_head_k, int64_t num_heads_k);

// The query regrouped so that the query heads sharing one key head become
// extra rows of it: (batch_size, query_len x num_heads_per_head_k,
// num_heads_k, head_size), a view of `q` where its strides allow.
inline at::Tensor regroup_query(const at::Tensor& q, int64_t num_heads_k) {
  const int64_t groups = q.size(2) / num_heads_k;
  return q.view({q.size(0), q.size(1), num_heads_k, groups, q.size(3)})
      .transpose(2, 3)
      .reshape({q.size(0), q.size(1) * groups, num_heads_k, q.size(3)});
}

}  // namespace checks
}  // namespace kavro
