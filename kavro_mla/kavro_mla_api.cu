// Host side of both operators: checks, regrouping, allocation, records and
// the hand-over to the launchers.
#include <torch/types.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <optional>
#include <vector>

#include "kavro_mla/kavro_caller_buffers.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_platform.h"

// Messages name this unit by its logical path; line numbers stay real but
// for the checks that print fixed lines (marked by their #line).
#line 20 "kavro_mla/kavro_mla_api"

namespace {
// Largest extent and product the 32-bit record fields and grids hold.
constexpr int64_t kMaxInt32 = INT32_MAX;
// The split grid's y extent is the key-head count.
constexpr int64_t kMaxGridY = 65535;

// A missing tensor (None from Python, an undefined tensor from C++).
void check_given(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.defined(), name, " must be a tensor, got None (an undefined tensor)");
}

// A tensor that must have `rank` dimensions, named with their meaning.
void check_rank(const at::Tensor& t, const char* name, int64_t rank, const char* dims) {
  TORCH_CHECK(t.dim() == rank, name, " must have ", rank, " dimension", rank == 1 ? "" : "s", " ",
              dims, ", got ", t.dim());
}

// Every extent of a tensor whose extents go into 32-bit fields.
void check_extents_int32(const at::Tensor& t, const char* name, const char* dims) {
  for (int64_t d = 0; d < t.dim(); ++d) {
    TORCH_CHECK(t.size(d) <= kMaxInt32, name, " must have extents below 2^31 ", dims, ", got ",
                t.sizes());
  }
}

bool aligned(const at::Tensor& t, size_t bytes) {
  return reinterpret_cast<uintptr_t>(t.data_ptr()) % bytes == 0;
}

// Rows read with 16-byte copies: data at a 16-byte boundary, every stride but
// the last a multiple of 16 bytes.
bool rows_16b_aligned(const at::Tensor& t) {
  const int64_t per_16b = 16 / int64_t(t.element_size());
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    if (t.stride(d) % per_16b != 0) return false;
  }
  return aligned(t, 16);
}

// The planner, into new tensors or the caller's.
std::vector<at::Tensor> get_mla_metadata(const at::Tensor& seqlens_k,
                                         const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k,
                                         const kavro::host::Caller_plan* caller) {
  // What the checks below and the 32-bit plan arithmetic take for granted.
  check_given(seqlens_k, "seqlens_k");
  check_rank(seqlens_k, "seqlens_k", 1, "(batch_size)");
  TORCH_CHECK(num_heads_per_head_k >= 0 && num_heads_per_head_k <= kMaxInt32,
              "num_heads_per_head_k must be between 0 and 2^31 - 1, got ", num_heads_per_head_k);
  TORCH_CHECK(num_heads_k >= 0 && num_heads_k <= kMaxInt32,
              "num_heads_k must be between 0 and 2^31 - 1, got ", num_heads_k);
  // The plan is made for the device of the key lengths: its properties, its
  // allocations, its stream.
  kavro::platform::Device_guard device_guard{seqlens_k};

// The three checks print fixed lines, which callers match on: 24 to 26.
#line 24
  TORCH_CHECK(kavro::platform::is_device_tensor(seqlens_k), "seqlens_k must be on CUDA");
  TORCH_CHECK(seqlens_k.is_contiguous());
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32);
#line 82  // real numbering again

  const int64_t num_sequences = seqlens_k.size(0);
  TORCH_CHECK(num_sequences < MaxBatchSize, "get_mla_metadata plans at most ", MaxBatchSize - 1,
              " sequences (seqlens_k must have fewer than ", MaxBatchSize, " entries), got ",
              num_sequences);
  const int batch_size = static_cast<int>(num_sequences);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  auto options = seqlens_k.options();

  const int sm_count = kavro::platform::current_device_props().multiprocessor_count;
  const int num_head_groups =
      static_cast<int>((num_heads_per_head_k + kHeadsPerGroup - 1) / kHeadsPerGroup);
  const int64_t per_head = num_heads_k == 0 ? 0 : int64_t(sm_count) / num_heads_k;
  const int num_partitions =
      static_cast<int>(num_head_groups == 0 ? 0 : per_head / num_head_groups);
  TORCH_CHECK(num_partitions != 0 || batch_size == 0,
              "get_mla_metadata: the head configuration leaves no partition for the batch: "
              "num_heads_k (",
              num_heads_k, ") times the groups of 64 query heads per key head (", num_head_groups,
              " for num_heads_per_head_k = ", num_heads_per_head_k,
              ") must be positive and at most the device's multiprocessor count (", sm_count, ")");
  // The lengths are read with 4-byte loads.
  TORCH_CHECK(batch_size == 0 || aligned(seqlens_k, 4), "seqlens_k must be 4-byte aligned");

  at::Tensor tile_scheduler_metadata;
  at::Tensor num_splits;
  if (caller == nullptr) {
    tile_scheduler_metadata = at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
    num_splits = at::empty({batch_size + 1}, options);
  } else {
    // Plan rows are written with 16-byte stores.
    kavro::host::check_written("get_mla_metadata", caller->tile_scheduler_metadata,
                               "tile_scheduler_metadata", at::kInt, "dtype int32", seqlens_k,
                               "seqlens_k", {num_partitions, TileSchedulerMetaDataSize},
                               "(num_partitions, TileSchedulerMetaDataSize)");
    kavro::host::check_written("get_mla_metadata", caller->num_splits, "num_splits", at::kInt,
                               "dtype int32", seqlens_k, "seqlens_k", {batch_size + 1},
                               "(batch_size + 1)");
    tile_scheduler_metadata = caller->tile_scheduler_metadata;
    num_splits = caller->num_splits;
  }
  int* tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  int* num_splits_ptr = num_splits.data_ptr<int>();

  kavro::platform::Exposed_tensors exposed;
  exposed.add(seqlens_k);
  exposed.add(tile_scheduler_metadata);
  exposed.add(num_splits);
  auto stream = kavro::platform::current_stream();

  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata_ptr;
  params.num_splits_ptr = num_splits_ptr;
  params.batch_size = batch_size;
  params.tokens_per_block = kTokensPerBlock;
  params.overhead_blocks = kOverheadBlocks;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}
}  // namespace

std::vector<at::Tensor> get_mla_metadata(const at::Tensor& seqlens_k,
                                         const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  return get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k, nullptr);
}

void get_mla_metadata_out(const at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                          const int64_t num_heads_k, const at::Tensor& tile_scheduler_metadata,
                          const at::Tensor& num_splits) {
  const kavro::host::Caller_plan caller{tile_scheduler_metadata, num_splits};
  get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k, &caller);
}

int64_t mha_fwd_kvcache_mla_workspace_size(const int64_t batch_size, const int64_t query_len,
                                           const int64_t num_heads_q, const int64_t num_heads_k,
                                           const int64_t num_partitions,
                                           const int64_t head_size_v) {
  TORCH_CHECK(batch_size >= 0 && query_len >= 0 && num_heads_q >= 0 && num_heads_k > 0 &&
                  num_partitions >= 0 && head_size_v >= 0,
              "mha_fwd_kvcache_mla_workspace_size: sizes must not be negative and num_heads_k "
              "must be positive");
  const int64_t heads_per_head_k = num_heads_q / num_heads_k;
  const int64_t rows =
      query_len * heads_per_head_k * num_heads_k;  // regrouped rows of one sequence
  // o_accum, then lse_accum (lse, stamp): the partials of batch_size + num_partitions slots.
  int64_t size = (batch_size + num_partitions) * rows * (head_size_v + 2);
  if (!kavro::host::regrouped_in_place(query_len, heads_per_head_k)) {
    // The staging area: the regrouped output (16-bit elements, from a 16-byte
    // boundary) and log-sum-exp.
    size = (size + 3) / 4 * 4 + batch_size * rows * (head_size_v / 2 + 1);
  }
  return size;
}

namespace {
// The forward operators' names: their own checks raise from them, and so do
// the checks they share (KAVRO_OP_CHECK), so a refusal names the operator
// that was called whichever helper made it.
constexpr char kForwardOp[] = "mha_fwd_kvcache_mla";
constexpr char kForwardFp8Op[] = "mha_fwd_kvcache_mla_fp8";

// TORCH_CHECK raised as from the operator `op` (TORCH_CHECK names the
// enclosing function): the same message, generic where none is given.
#define KAVRO_OP_CHECK(op, cond, ...)                                            \
  if (C10_UNLIKELY_OR_CONST(!(cond))) {                                          \
    ::c10::detail::torchCheckFail(op, __FILE__, static_cast<uint32_t>(__LINE__), \
                                  TORCH_CHECK_MSG(cond, "", ##__VA_ARGS__));     \
  }

// The extents a forward call is made of (read once the ranks are checked).
struct Forward_dims {
  int batch_size;   // of q: batch_size x query_len x query_heads x head_size
  int query_len;    // the caller's seqlen_q
  int query_heads;  // the caller's num_heads
  int head_size;
  int max_num_blocks_per_seq;  // of block_table: batch_size x max_num_blocks_per_seq
  int num_blocks;              // of kcache: num_blocks x page_block_size x num_heads_k x head_size
  int page_block_size;
  int num_heads_k;
};

// The query heads sharing one key head become extra query rows of it: row r
// of key head k is query position r / num_heads_per_head_k of query head
// k x num_heads_per_head_k + r % num_heads_per_head_k.
struct Query_grouping {
  int num_heads_per_head_k;
  int seqlen_q;    // regrouped rows per key head: query_len x num_heads_per_head_k
  bool is_causal;  // a query of one position sees every key either way
};

// The tensors one forward call hands to the kernels, regrouped.
struct Forward_tensors {
  at::Tensor q;                        // batch_size x seqlen_q x num_heads_k x head_size
  at::Tensor kcache;                   // num_blocks x page_block_size x num_heads_k x head_size
  at::Tensor vcache;                   // num_blocks x page_block_size x num_heads_k x head_size_v
  at::Tensor seqlens_k;                // batch_size
  at::Tensor block_table;              // batch_size x max_num_blocks_per_seq
  at::Tensor tile_scheduler_metadata;  // num_partitions x TileSchedulerMetaDataSize
  at::Tensor num_splits;               // batch_size + 1
  at::Tensor out;                      // batch_size x seqlen_q x num_heads_k x head_size_v
  at::Tensor softmax_lse;              // batch_size x num_heads_k x seqlen_q, float32
  at::Tensor softmax_lse_accum;        // slots x num_heads_k x seqlen_q x (lse, stamp), float32
  at::Tensor out_accum;                // slots x num_heads_k x seqlen_q x head_size_v, float32
  at::Tensor k_scale;                  // one float32 for an FP8 cache; undefined otherwise
};

void check_forward_given(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& seqlens_k,
                         const at::Tensor& block_table, const at::Tensor& tile_scheduler_metadata,
                         const at::Tensor& num_splits) {
  check_given(q, "q");
  check_given(kcache, "kcache");
  check_given(seqlens_k, "seqlens_k");
  check_given(block_table, "block_table");
  check_given(tile_scheduler_metadata, "tile_scheduler_metadata");
  check_given(num_splits, "num_splits");
}

// The extents the 32-bit record fields and the launch grids hold; the limits
// that need a rank wait for its check where it comes later.
void check_forward_extents(const char* op, const at::Tensor& q, const at::Tensor& kcache,
                           const at::Tensor& block_table,
                           const at::Tensor& tile_scheduler_metadata) {
  check_rank(tile_scheduler_metadata, "tile_scheduler_metadata", 2,
             "(num_partitions, TileSchedulerMetaDataSize)");
  check_extents_int32(q, "q", "(batch_size, seqlen_q, num_heads, head_size)");
  check_extents_int32(kcache, "kcache", "(num_blocks, page_block_size, num_heads_k, head_size)");
  check_extents_int32(block_table, "block_table", "(batch_size, max_num_blocks_per_seq)");
  check_extents_int32(tile_scheduler_metadata, "tile_scheduler_metadata",
                      "(num_partitions, TileSchedulerMetaDataSize)");
  if (kcache.dim() == 4) {
    KAVRO_OP_CHECK(op, kcache.size(2) <= kMaxGridY, "kcache must have at most ", kMaxGridY,
                   " key heads (num_heads_k, the split grid's y extent), got ", kcache.size(2));
  }
  if (q.dim() == 4) {
    // Regrouped rows (query length x query heads) and all rows of the batch
    // (the combine grid) are 32-bit counts; the partial buffers have
    // batch_size + num_partitions slots.
    const int64_t rows = q.size(1) * q.size(2);
    KAVRO_OP_CHECK(
        op, rows <= kMaxInt32,
        "q must have at most 2^31 - 1 query rows per sequence (seqlen_q x num_heads), got ", rows);
    KAVRO_OP_CHECK(op, q.size(0) * rows <= kMaxInt32,
                   "q must have at most 2^31 - 1 query rows in all (batch_size x seqlen_q x "
                   "num_heads), got ",
                   q.size(0) * rows);
    KAVRO_OP_CHECK(op, q.size(0) + tile_scheduler_metadata.size(0) <= kMaxInt32,
                   "batch_size + num_partitions must be below 2^31, got ",
                   q.size(0) + tile_scheduler_metadata.size(0));
  }
}

void check_softmax_scale(const char* op, const double softmax_scale) {
  // The kernels scale in float32, by softmax_scale and by softmax_scale x
  // log2(e): both must be finite there (NaN and infinities are refused too).
  KAVRO_OP_CHECK(op,
                 std::isfinite(softmax_scale) && std::isfinite(static_cast<float>(softmax_scale)) &&
                     std::isfinite(static_cast<float>(softmax_scale * M_LOG2E)),
                 "softmax_scale must be finite in float32, also times log2(e) (|softmax_scale| <= ",
                 FLT_MAX / M_LOG2E, "), got ", softmax_scale);
}

// The current device (the query's, under the operator's device guard) runs
// the kernels: compute capability 9.0 exactly.
void check_sm90(const char* op) {
  const auto props = kavro::platform::current_device_props();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  KAVRO_OP_CHECK(op, is_sm90);
}

void check_on_device(const char* op, const at::Tensor& t, const char* name) {
  KAVRO_OP_CHECK(op, kavro::platform::is_device_tensor(t), name, " must be on CUDA");
}

void check_query_rank(const char* op, const at::Tensor& q) {
  KAVRO_OP_CHECK(op, q.dim() == 4,
                 "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
}

void check_kcache_rank(const char* op, const at::Tensor& kcache) {
  KAVRO_OP_CHECK(op, kcache.dim() == 4,
                 "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, "
                 "head_size), got ",
                 kcache.dim());
}

// The block table's device and element type; its rank and last stride are
// checked by the two functions after it.
void check_block_table(const char* op, const at::Tensor& block_table) {
  check_on_device(op, block_table, "block_table");
  KAVRO_OP_CHECK(op, block_table.dtype() == torch::kInt32,
                 "block_table must have dtype torch.int32");
}

void check_block_table_rank(const char* op, const at::Tensor& block_table) {
  KAVRO_OP_CHECK(op, block_table.dim() == 2,
                 "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got ",
                 block_table.dim());
}

void check_block_table_last_dim(const char* op, const at::Tensor& block_table) {
  KAVRO_OP_CHECK(op, block_table.stride(-1) == 1,
                 "block_table must have contiguous last dimension");
}

// Extents of q, block_table and kcache; their ranks are checked.
Forward_dims forward_dims(const at::Tensor& q, const at::Tensor& kcache,
                          const at::Tensor& block_table) {
  Forward_dims d;
  d.batch_size = static_cast<int>(q.size(0));
  d.query_len = static_cast<int>(q.size(1));
  d.query_heads = static_cast<int>(q.size(2));
  d.head_size = static_cast<int>(q.size(3));
  d.max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  d.num_blocks = static_cast<int>(kcache.size(0));
  d.page_block_size = static_cast<int>(kcache.size(1));
  d.num_heads_k = static_cast<int>(kcache.size(2));
  return d;
}

void check_head_grouping(const char* op, const Forward_dims& d) {
  KAVRO_OP_CHECK(op, d.batch_size > 0, "batch size must be postive");
  KAVRO_OP_CHECK(op, d.num_heads_k != 0 && d.query_heads % d.num_heads_k == 0,
                 "Number of heads in key/value must divide number of heads in query");
}

// The head grouping of a call whose head counts passed check_head_grouping.
Query_grouping group_query_heads(const Forward_dims& d, const bool is_causal_) {
  Query_grouping g;
  g.num_heads_per_head_k = d.query_heads / d.num_heads_k;
  g.seqlen_q = d.query_len * g.num_heads_per_head_k;
  g.is_causal = is_causal_ && d.query_len != 1;
  return g;
}

void check_kcache_head_size(const char* op, const at::Tensor& kcache, const Forward_dims& d) {
  KAVRO_OP_CHECK(op, kcache.size(3) == d.head_size,
                 "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)");
}

void check_block_table_rows(const char* op, const at::Tensor& block_table, const Forward_dims& d) {
  KAVRO_OP_CHECK(op, block_table.size(0) == d.batch_size,
                 "block_table must have shape (batch_size, max_num_blocks_per_seq)");
}

void check_seqlens_k(const char* op, const at::Tensor& seqlens_k, const Forward_dims& d) {
  KAVRO_OP_CHECK(op, seqlens_k.dtype() == torch::kInt32, "seqlens_k must have dtype int32");
  check_on_device(op, seqlens_k, "seqlens_k");
  KAVRO_OP_CHECK(op, seqlens_k.is_contiguous(), "seqlens_k must be contiguous");
  KAVRO_OP_CHECK(op, seqlens_k.dim() == 1 && seqlens_k.size(0) == d.batch_size,
                 "seqlens_k must have shape (batch_size)");
}

// How check_plan words a plan of the wrong width: the 16-bit operator's
// callers match on the tensor library's generic text, the FP8 operator names
// the shape.
enum class Plan_width_message { kGeneric, kShape };

// The plan rows and split counts the kernels read.
void check_plan(const char* op, const at::Tensor& tile_scheduler_metadata,
                const at::Tensor& num_splits, const Forward_dims& d,
                const Plan_width_message width_message) {
  KAVRO_OP_CHECK(op, tile_scheduler_metadata.dtype() == torch::kInt32,
                 "tile_scheduler_metadata must have dtype int32");
  if (width_message == Plan_width_message::kGeneric) {
    KAVRO_OP_CHECK(op, tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize);
  } else {
    KAVRO_OP_CHECK(op, tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
                   "tile_scheduler_metadata must have shape (num_partitions, ",
                   TileSchedulerMetaDataSize, ")");
  }
  check_on_device(op, tile_scheduler_metadata, "tile_scheduler_metadata");
  KAVRO_OP_CHECK(op, tile_scheduler_metadata.is_contiguous(),
                 "tile_scheduler_metadata must be contiguous");
  KAVRO_OP_CHECK(op, num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
  check_on_device(op, num_splits, "num_splits");
  KAVRO_OP_CHECK(op, num_splits.is_contiguous(), "num_splits must be contiguous");
  // The kernels read entries 0 to batch_size; a shorter tensor would be read past its end.
  KAVRO_OP_CHECK(op, num_splits.numel() >= d.batch_size + 1,
                 "num_splits must have at least batch_size + 1 (", d.batch_size + 1,
                 ") entries, got ", num_splits.numel());
}

// What the launchers run: refused here, never handed to them.
void check_head_size_v_supported(const char* op, const int64_t head_size_v) {
  KAVRO_OP_CHECK(op, head_size_v == kHeadSizeV, op, " supports head_size_v == ", kHeadSizeV,
                 " only, got ", head_size_v);
}

void check_page_block_size_supported(const char* op, const Forward_dims& d) {
  KAVRO_OP_CHECK(op, d.page_block_size == kTokensPerBlock, op,
                 " supports page_block_size == ", kTokensPerBlock, " only, got ",
                 d.page_block_size);
}

// The kernels' vector accesses and the launch grid of a non-empty query:
// 16-byte async copies of the query rows and 16-byte loads or copies of the
// cache rows and of the plan rows; 4-byte loads of the int32 tensors and of
// k_scale (undefined for a 16-bit cache).
void check_kernel_inputs(const char* op, const at::Tensor& q_rows, const at::Tensor& kcache,
                         const at::Tensor& tile_scheduler_metadata, const at::Tensor& seqlens_k,
                         const at::Tensor& block_table, const at::Tensor& num_splits,
                         const at::Tensor& k_scale) {
  KAVRO_OP_CHECK(op, rows_16b_aligned(q_rows),
                 "q rows must be 16-byte aligned: data pointer at a 16-byte boundary and strides "
                 "multiples of ",
                 16 / q_rows.element_size(), " elements");
  KAVRO_OP_CHECK(op, rows_16b_aligned(kcache),
                 "kcache rows must be 16-byte aligned: data pointer at a 16-byte boundary and "
                 "strides multiples of ",
                 16 / kcache.element_size(), " elements");
  KAVRO_OP_CHECK(op, aligned(tile_scheduler_metadata, 16),
                 "tile_scheduler_metadata must be 16-byte aligned (its rows are read with 16-byte "
                 "loads): data pointer at a 16-byte boundary");
  KAVRO_OP_CHECK(op, aligned(seqlens_k, 4), "seqlens_k must be 4-byte aligned");
  KAVRO_OP_CHECK(op, aligned(block_table, 4), "block_table must be 4-byte aligned");
  KAVRO_OP_CHECK(op, aligned(num_splits, 4), "num_splits must be 4-byte aligned");
  if (k_scale.defined()) {
    KAVRO_OP_CHECK(op, aligned(k_scale, 4), "k_scale must be 4-byte aligned");
  }
  const int64_t num_partitions = tile_scheduler_metadata.size(0);
  KAVRO_OP_CHECK(op, num_partitions > 0,
                 "tile_scheduler_metadata has no rows: a non-empty batch needs a plan with at "
                 "least one partition");
  KAVRO_OP_CHECK(op, num_partitions <= kMaxPartitions, "tile_scheduler_metadata has ",
                 num_partitions, " rows; at most ", kMaxPartitions, " partitions are supported");
}

// The regrouped query: a view of the caller's (a copy only where the strides
// need one); the caller's tensor is left as it is.
at::Tensor regroup_query(const at::Tensor& q, const Forward_dims& d, const Query_grouping& g) {
  return q.view({d.batch_size, d.query_len, d.num_heads_k, g.num_heads_per_head_k, d.head_size})
      .transpose(2, 3)
      .reshape({d.batch_size, g.seqlen_q, d.num_heads_k, d.head_size});
}

// New regrouped results: {out, softmax_lse}.
std::vector<at::Tensor> new_regrouped_results(const at::TensorOptions& opts, const Forward_dims& d,
                                              const Query_grouping& g, const int64_t head_size_v) {
  return {at::empty({d.batch_size, g.seqlen_q, d.num_heads_k, head_size_v}, opts),
          at::empty({d.batch_size, d.num_heads_k, g.seqlen_q}, opts.dtype(at::kFloat))};
}

// New partial buffers of batch_size + num_partitions slots: {softmax_lse_accum, out_accum}.
std::vector<at::Tensor> new_partial_buffers(const at::TensorOptions& opts, const Forward_dims& d,
                                            const Query_grouping& g, const int64_t num_partitions,
                                            const int64_t head_size_v) {
  const int64_t slots = int64_t(d.batch_size) + num_partitions;
  return {at::empty({slots, d.num_heads_k, g.seqlen_q, 2}, opts.dtype(at::kFloat)),
          at::empty({slots, d.num_heads_k, g.seqlen_q, head_size_v}, opts.dtype(at::kFloat))};
}

// The results in the caller's layout: {out (batch_size x query_len x
// query_heads x head_size_v), softmax_lse (batch_size x query_heads x
// query_len)}, views where they can be, copies queued on the stream otherwise.
std::vector<at::Tensor> caller_layout(const at::Tensor& out, const at::Tensor& softmax_lse,
                                      const Forward_dims& d, const Query_grouping& g,
                                      const int64_t head_size_v) {
  const int groups = g.num_heads_per_head_k;
  return {out.view({d.batch_size, d.query_len, groups, d.num_heads_k, head_size_v})
              .transpose(2, 3)
              .reshape({d.batch_size, d.query_len, d.query_heads, head_size_v})
              .contiguous(),
          softmax_lse.view({d.batch_size, d.num_heads_k, d.query_len, groups})
              .transpose(2, 3)
              .reshape({d.batch_size, d.query_heads, d.query_len})
              .contiguous()};
}

// The record of a checked call (value fields unread for an FP8 cache, whose
// values are its keys' first head_size_v columns).
Kavro_fwd_mla_params forward_params(const Forward_tensors& t, const Forward_dims& d,
                                    const Query_grouping& g, const int64_t head_size_v,
                                    const double softmax_scale) {
  Kavro_fwd_mla_params params = {};
  params.batch_size = d.batch_size;
  params.seqlen_q = g.seqlen_q;
  params.seqlens_k_ptr = t.seqlens_k.data_ptr<int>();
  params.num_heads = d.num_heads_k;
  params.heads_ratio = 1;
  params.num_heads_per_head_k = g.num_heads_per_head_k;
  params.is_causal = g.is_causal;
  params.d_qk = d.head_size;
  params.d_v = static_cast<int>(head_size_v);
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * M_LOG2E);
  params.q_ptr = t.q.data_ptr();
  params.k_ptr = t.kcache.data_ptr();
  params.v_ptr = t.vcache.data_ptr();
  params.o_ptr = t.out.data_ptr();
  params.lse_ptr = t.softmax_lse.data_ptr();
  params.q_batch_stride = t.q.stride(0);
  params.k_batch_stride = t.kcache.stride(0);
  params.v_batch_stride = t.vcache.stride(0);
  params.o_batch_stride = t.out.stride(0);
  params.q_row_stride = t.q.stride(-3);
  params.k_row_stride = t.kcache.stride(-3);
  params.v_row_stride = t.vcache.stride(-3);
  params.o_row_stride = t.out.stride(-3);
  params.q_head_stride = t.q.stride(-2);
  params.k_head_stride = t.kcache.stride(-2);
  params.v_head_stride = t.vcache.stride(-2);
  params.o_head_stride = t.out.stride(-2);
  params.block_table_ptr = t.block_table.data_ptr<int>();
  params.block_table_batch_stride = t.block_table.stride(0);
  params.page_block_size = d.page_block_size;
  params.num_blocks = d.num_blocks;
  params.max_num_blocks_per_seq = d.max_num_blocks_per_seq;
  params.tile_scheduler_metadata_ptr = t.tile_scheduler_metadata.data_ptr<int>();
  params.num_partitions = static_cast<int>(t.tile_scheduler_metadata.size(0));
  params.num_splits_ptr = t.num_splits.data_ptr<int>();
  params.lse_accum_ptr = t.softmax_lse_accum.data_ptr();
  params.o_accum_ptr = t.out_accum.data_ptr();
  params.partial_stamp = next_partial_stamp();
  if (t.k_scale.defined()) params.k_scale_ptr = t.k_scale.data_ptr<float>();
  return params;
}

// Queues the kernels of the cache's and the query's element types over the
// call's tensors (reachable by the emulated kernels while they run).
void launch_forward(const Forward_tensors& t, Kavro_fwd_mla_params& params,
                    const kavro::dev::Stream stream) {
  kavro::platform::Exposed_tensors exposed;
  const at::Tensor* call_tensors[] = {&t.q,           &t.kcache,
                                      &t.vcache,      &t.seqlens_k,
                                      &t.block_table, &t.out,
                                      &t.softmax_lse, &t.tile_scheduler_metadata,
                                      &t.num_splits,  &t.softmax_lse_accum,
                                      &t.out_accum,   &t.k_scale};
  for (const at::Tensor* x : call_tensors) exposed.add(*x);
  const bool is_bf16 = t.q.scalar_type() == at::kBFloat16;
  if (t.k_scale.defined()) {
    if (is_bf16) {
      run_mha_fwd_splitkv_mla_fp8<cutlass::bfloat16_t, kHeadSizeQK>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla_fp8<cutlass::half_t, kHeadSizeQK>(params, stream);
    }
  } else if (is_bf16) {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>(params, stream);
  } else {
    run_mha_fwd_splitkv_mla<cutlass::half_t, kHeadSizeQK>(params, stream);
  }
}

// The caller's results of an out variant: dtype, device, shape, contiguity
// and alignment (refused before the plan is looked at).
void check_caller_results(const char* op, const kavro::host::Caller_buffers& caller,
                          const at::Tensor& q, const Forward_dims& d, const int64_t head_size_v) {
  kavro::host::check_written(op, caller.out, "out", q.scalar_type(), "the dtype of q", q, "q",
                             {d.batch_size, d.query_len, d.query_heads, head_size_v},
                             "(batch_size, seqlen_q, num_heads, head_size_v)");
  kavro::host::check_written(op, caller.softmax_lse, "softmax_lse", at::kFloat, "dtype float32", q,
                             "q", {d.batch_size, d.query_heads, d.query_len},
                             "(batch_size, num_heads, seqlen_q)");
}

// What the kernels write: the regrouped results and the partial buffers.
struct Forward_buffers {
  at::Tensor out;                // batch_size x seqlen_q x num_heads_k x head_size_v
  at::Tensor softmax_lse;        // batch_size x num_heads_k x seqlen_q, float32
  at::Tensor softmax_lse_accum;  // slots x num_heads_k x seqlen_q x (lse, stamp), float32
  at::Tensor out_accum;          // slots x num_heads_k x seqlen_q x head_size_v, float32
};

// The buffers of a call whose plan is checked: the regrouped results are new
// tensors, views of the caller's (check_caller_results passed), or a staging
// area placed after the partial buffers in the caller's workspace; the partial
// buffers are new tensors or the head of the workspace. Both operators share
// the partial layout (the combine kernel is the same), so one workspace size
// serves both.
Forward_buffers forward_buffers(const char* op, const at::Tensor& q, const at::TensorOptions& opts,
                                const Forward_dims& d, const Query_grouping& g,
                                const int64_t head_size_v, const int64_t num_partitions,
                                const kavro::host::Caller_buffers* caller,
                                const at::Tensor* workspace) {
  Forward_buffers b;
  const bool in_place = kavro::host::regrouped_in_place(d.query_len, g.num_heads_per_head_k);
  if (caller != nullptr && in_place) {
    // Regrouped row r of key head k is query position r / num_heads_per_head_k
    // of query head k x num_heads_per_head_k + r % num_heads_per_head_k: one
    // row stride when one of the two is 1.
    const int64_t row_stride = g.num_heads_per_head_k == 1 ? caller->out.stride(1) : head_size_v;
    b.out = caller->out.as_strided(
        {d.batch_size, g.seqlen_q, d.num_heads_k, head_size_v},
        {caller->out.stride(0), row_stride, g.num_heads_per_head_k * head_size_v, 1},
        caller->out.storage_offset());
    b.softmax_lse = caller->softmax_lse.view({d.batch_size, d.num_heads_k, g.seqlen_q});
  }
  if (workspace == nullptr) {
    const auto partial = new_partial_buffers(opts, d, g, num_partitions, head_size_v);
    b.softmax_lse_accum = partial[0];
    b.out_accum = partial[1];
    if (caller == nullptr || !in_place) {
      const auto results = new_regrouped_results(opts, d, g, head_size_v);
      b.out = results[0];
      b.softmax_lse = results[1];
    }
    return b;
  }
  // The caller's scratch: o_accum, lse_accum, then the staging area if any.
  const int64_t needed = mha_fwd_kvcache_mla_workspace_size(
      d.batch_size, d.query_len, d.query_heads, d.num_heads_k, num_partitions, head_size_v);
  KAVRO_OP_CHECK(op, workspace->scalar_type() == at::kFloat, "workspace must have dtype float32");
  KAVRO_OP_CHECK(op, workspace->device() == q.device(), "workspace must be on the device of q");
  KAVRO_OP_CHECK(op, workspace->is_contiguous(), "workspace must be contiguous");
  KAVRO_OP_CHECK(op, kavro::host::aligned_16b(*workspace), "workspace must be 16-byte aligned");
  KAVRO_OP_CHECK(op, workspace->numel() >= needed, "workspace must have at least ", needed,
                 " float32 elements (mha_fwd_kvcache_mla_workspace_size), got ",
                 workspace->numel());
  const int64_t slots = int64_t(d.batch_size) + num_partitions;
  const at::Tensor flat = workspace->view({-1});
  const int64_t o_accum_size = slots * d.num_heads_k * g.seqlen_q * head_size_v;
  const int64_t lse_accum_size = slots * d.num_heads_k * g.seqlen_q * 2;
  b.out_accum =
      flat.narrow(0, 0, o_accum_size).view({slots, d.num_heads_k, g.seqlen_q, head_size_v});
  b.softmax_lse_accum =
      flat.narrow(0, o_accum_size, lse_accum_size).view({slots, d.num_heads_k, g.seqlen_q, 2});
  if (!in_place) {
    const int64_t staged = (o_accum_size + lse_accum_size + 3) / 4 * 4;
    const int64_t out_size = int64_t(d.batch_size) * g.seqlen_q * d.num_heads_k * head_size_v / 2;
    b.out = flat.narrow(0, staged, out_size)
                .view(q.scalar_type())
                .view({d.batch_size, g.seqlen_q, d.num_heads_k, head_size_v});
    b.softmax_lse =
        flat.narrow(0, staged + out_size, int64_t(d.batch_size) * d.num_heads_k * g.seqlen_q)
            .view({d.batch_size, d.num_heads_k, g.seqlen_q});
  }
  return b;
}

// The results as the caller sees them: the caller's own tensors (the staged
// results copied into them, queued after the kernels on the same stream), or
// new tensors in the caller's layout. kCallerOwned: an out variant; the
// allocating operators never copy (their code holds no copy to reach).
template <bool kCallerOwned>
std::vector<at::Tensor> forward_results(const Forward_buffers& b,
                                        const kavro::host::Caller_buffers* caller,
                                        const Forward_dims& d, const Query_grouping& g,
                                        const int64_t head_size_v) {
  if constexpr (!kCallerOwned) {
    return caller_layout(b.out, b.softmax_lse, d, g, head_size_v);
  } else {
    if (!kavro::host::regrouped_in_place(d.query_len, g.num_heads_per_head_k)) {
      caller->out
          .view({d.batch_size, d.query_len, d.num_heads_k, g.num_heads_per_head_k, head_size_v})
          .copy_(b.out
                     .view({d.batch_size, d.query_len, g.num_heads_per_head_k, d.num_heads_k,
                            head_size_v})
                     .transpose(2, 3));
      caller->softmax_lse.view({d.batch_size, d.num_heads_k, g.num_heads_per_head_k, d.query_len})
          .copy_(
              b.softmax_lse.view({d.batch_size, d.num_heads_k, d.query_len, g.num_heads_per_head_k})
                  .transpose(2, 3));
    }
    return {caller->out, caller->softmax_lse};
  }
}

// The 16-bit operator, into new results or (kCallerOwned) the caller's.
template <bool kCallerOwned>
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
    const at::Tensor& num_splits,               // batch_size + 1
    const kavro::host::Caller_buffers* caller,  // null: the call allocates its results
    const at::Tensor* workspace                 // null: the call allocates its scratch
) {
  const char* const op = kForwardOp;
  // What the checks below, the 32-bit record fields and the launch grids take
  // for granted; refused before anything is allocated or launched.
  check_forward_given(q, kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits);
  const bool has_vcache = vcache_.has_value() && vcache_->defined();
  TORCH_CHECK(q.dim() != 0,
              "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got 0");
  TORCH_CHECK(kcache.dim() != 0,
              "kcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, "
              "head_size), got 0");
  TORCH_CHECK(!has_vcache || vcache_->dim() != 0,
              "vcache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, "
              "head_size_v), got 0");
  TORCH_CHECK(block_table.dim() != 0,
              "block_table must have 2 dimensions (batch_size, max_num_blocks_per_seq), got 0");
  check_forward_extents(op, q, kcache, block_table, tile_scheduler_metadata);
  if (q.dim() == 4) {
    // The partial buffers grow with the plan's rows: a plan of a million rows
    // used to allocate them (tens of GB) before its row count was refused.
    TORCH_CHECK(
        q.size(0) * q.size(1) * q.size(2) == 0 || tile_scheduler_metadata.size(0) <= kMaxPartitions,
        "tile_scheduler_metadata has ", tile_scheduler_metadata.size(0), " rows; at most ",
        kMaxPartitions, " partitions are supported");
  }
  TORCH_CHECK(head_size_v <= kHeadSizeV, "head_size_v must be at most ", kHeadSizeV, ", got ",
              head_size_v);
  check_softmax_scale(op, softmax_scale);

  // The call runs on the device of the query: its properties, its
  // allocations, its stream. The previous device is restored on every exit.
  kavro::platform::Device_guard device_guard{q};
  check_sm90(op);

  // Without a value cache the values are the first head_size_v columns of the keys.
  const at::Tensor vcache = has_vcache ? *vcache_ : kcache;

  auto q_dtype = q.dtype();
  TORCH_CHECK(q_dtype == kcache.dtype(), "query and key must have the same dtype");

  check_on_device(op, q, "q");
  check_on_device(op, kcache, "kcache");
  check_on_device(op, vcache, "vcache");

  TORCH_CHECK(q.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");
  TORCH_CHECK(vcache.stride(-1) == 1, "Input tensor must have contiguous last dimension");

  check_block_table(op, block_table);
  check_block_table_last_dim(op, block_table);

  check_query_rank(op, q);
  TORCH_CHECK(q.size(3) % 8 == 0, "head_size should be a multiple of 8");
  TORCH_CHECK(head_size_v % 32 == 0, "head_size_v should be a multiple of 32");

  check_block_table_rank(op, block_table);
  check_kcache_rank(op, kcache);
  const Forward_dims d = forward_dims(q, kcache, block_table);
  check_head_grouping(op, d);

  const Query_grouping g = group_query_heads(d, is_causal_);
  const at::Tensor q_rows = regroup_query(q, d, g);
  auto check_shape = [](const at::Tensor& t, std::initializer_list<int64_t> shape) {
    return t.sizes() == at::IntArrayRef(shape);
  };
  TORCH_CHECK(check_shape(q_rows, {d.batch_size, g.seqlen_q, d.num_heads_k, d.head_size}),
              "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
  check_kcache_head_size(op, kcache, d);
  if (has_vcache) {
    TORCH_CHECK(check_shape(vcache, {d.num_blocks, d.page_block_size, d.num_heads_k, head_size_v}),
                "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
  }
  check_block_table_rows(op, block_table, d);
  check_seqlens_k(op, seqlens_k, d);

  TORCH_CHECK(head_size_v >= 0, "head_size_v must not be negative, got ", head_size_v);

  if (caller != nullptr) check_caller_results(op, *caller, q, d, head_size_v);

  check_plan(op, tile_scheduler_metadata, num_splits, d, Plan_width_message::kGeneric);
  const int64_t num_partitions = tile_scheduler_metadata.size(0);
  const Forward_buffers buffers = forward_buffers(op, q, q_rows.options(), d, g, head_size_v,
                                                  num_partitions, caller, workspace);

  auto stream = kavro::platform::current_stream();

  static_assert(kHeadSizeQK == 576, "the check below names the head size");
  const int head_size = d.head_size;
  TORCH_CHECK(head_size == 576);

  const bool is_bf16 = q_dtype == torch::kBFloat16;
  TORCH_CHECK(is_bf16 || q_dtype == torch::kHalf, "Unsupported tensor dtype for query");

  // An empty query (query length 0 or no query heads) needs no launch: the
  // results are empty.
  if (g.seqlen_q > 0) {
    check_head_size_v_supported(op, head_size_v);
    check_page_block_size_supported(op, d);
    TORCH_CHECK(vcache.data_ptr() == kcache.data_ptr(),
                "vcache must start at the data of kcache: the values are the first head_size_v "
                "columns of the key rows");
    TORCH_CHECK(vcache.stride(0) == kcache.stride(0) && vcache.stride(1) == kcache.stride(1) &&
                    vcache.stride(2) == kcache.stride(2),
                "vcache must have the block, token and head strides of kcache: the values are the "
                "first head_size_v columns of the key rows");
    check_kernel_inputs(op, q_rows, kcache, tile_scheduler_metadata, seqlens_k, block_table,
                        num_splits, at::Tensor());

    const Forward_tensors tensors{q_rows,
                                  kcache,
                                  vcache,
                                  seqlens_k,
                                  block_table,
                                  tile_scheduler_metadata,
                                  num_splits,
                                  buffers.out,
                                  buffers.softmax_lse,
                                  buffers.softmax_lse_accum,
                                  buffers.out_accum,
                                  at::Tensor()};
    Kavro_fwd_mla_params params = forward_params(tensors, d, g, head_size_v, softmax_scale);
    launch_forward(tensors, params, stream);
  }

  return forward_results<kCallerOwned>(buffers, caller, d, g, head_size_v);
}
}  // namespace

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
) {
  return mha_fwd_kvcache_mla<false>(q, kcache, vcache_, head_size_v, seqlens_k, block_table,
                                    softmax_scale, is_causal_, tile_scheduler_metadata, num_splits,
                                    nullptr, nullptr);
}

void mha_fwd_kvcache_mla_out(const at::Tensor& q, const at::Tensor& kcache,
                             const std::optional<at::Tensor>& vcache_, const int64_t head_size_v,
                             const at::Tensor& seqlens_k, const at::Tensor& block_table,
                             const double softmax_scale, bool is_causal_,
                             const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, const at::Tensor& out,
                             const at::Tensor& softmax_lse,
                             const std::optional<at::Tensor>& workspace) {
  const kavro::host::Caller_buffers caller{out, softmax_lse};
  mha_fwd_kvcache_mla<true>(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                            is_causal_, tile_scheduler_metadata, num_splits, &caller,
                            workspace.has_value() && workspace->defined() ? &*workspace : nullptr);
}

// A decoding step over an FP8 (e4m3) key cache with one scale per tensor: a
// code's value is code x k_scale. The checks and the record are those of
// mha_fwd_kvcache_mla where the two agree, in this operator's own order; the
// cache's element strides count bytes. k_scale stays on the device: the
// kernel reads it, so the step remains capturable.
namespace {
// The FP8 operator, into new results or (kCallerOwned) the caller's.
template <bool kCallerOwned>
std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q_in,    // batch_size x seqlen_q x num_heads x head_size, bf16 or fp16
    const at::Tensor& kcache,  // num_blocks x page_block_size x num_heads_k x head_size, e4m3
    const int64_t head_size_v,
    const at::Tensor& seqlens_k,    // batch_size
    const at::Tensor& block_table,  // batch_size x max_num_blocks_per_seq
    const double softmax_scale, bool is_causal_,
    const at::Tensor& tile_scheduler_metadata,  // num_partitions x TileSchedulerMetaDataSize
    const at::Tensor& num_splits,               // batch_size + 1
    const at::Tensor& k_scale,                  // one float32
    const kavro::host::Caller_buffers* caller,  // null: the call allocates its results
    const at::Tensor* workspace                 // null: the call allocates its scratch
) {
  const char* const op = kForwardFp8Op;
  // What the checks below, the 32-bit record fields and the launch grids
  // take for granted.
  check_forward_given(q_in, kcache, seqlens_k, block_table, tile_scheduler_metadata, num_splits);
  check_given(k_scale, "k_scale");
  check_softmax_scale(op, softmax_scale);

  // The call runs on the device of the query; the previous device is
  // restored on every exit.
  kavro::platform::Device_guard device_guard{q_in};
  check_sm90(op);

  const auto q_dtype = q_in.dtype();
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf,
              "q must have dtype torch.bfloat16 or torch.float16, got ", q_dtype);
  TORCH_CHECK(kcache.dtype() == at::kFloat8_e4m3fn,
              "kcache must have dtype torch.float8_e4m3fn, got ", kcache.dtype());

  check_on_device(op, q_in, "q");
  check_on_device(op, kcache, "kcache");
  check_query_rank(op, q_in);
  check_kcache_rank(op, kcache);
  TORCH_CHECK(q_in.stride(-1) == 1, "q must have contiguous last dimension");
  TORCH_CHECK(kcache.stride(-1) == 1, "kcache must have contiguous last dimension");

  check_block_table(op, block_table);
  check_block_table_rank(op, block_table);
  check_block_table_last_dim(op, block_table);

  TORCH_CHECK(k_scale.dtype() == torch::kFloat32, "k_scale must have dtype torch.float32, got ",
              k_scale.dtype());
  check_on_device(op, k_scale, "k_scale");
  TORCH_CHECK(k_scale.numel() == 1 && k_scale.dim() <= 1,
              "k_scale must have one element (shape () or (1,)), got shape ", k_scale.sizes());
  TORCH_CHECK(k_scale.device() == q_in.device(), "k_scale must be on the device of q (",
              q_in.device(), "), got ", k_scale.device());
  check_forward_extents(op, q_in, kcache, block_table, tile_scheduler_metadata);

  const Forward_dims d = forward_dims(q_in, kcache, block_table);
  TORCH_CHECK(d.head_size == kHeadSizeQK, "q must have head_size ", kHeadSizeQK, ", got ",
              d.head_size);
  check_kcache_head_size(op, kcache, d);
  check_head_size_v_supported(op, head_size_v);
  check_head_grouping(op, d);
  check_block_table_rows(op, block_table, d);
  check_seqlens_k(op, seqlens_k, d);
  if (caller != nullptr) check_caller_results(op, *caller, q_in, d, head_size_v);
  check_plan(op, tile_scheduler_metadata, num_splits, d, Plan_width_message::kShape);

  const Query_grouping g = group_query_heads(d, is_causal_);
  const at::Tensor q = regroup_query(q_in, d, g);
  if (g.seqlen_q > 0) {
    check_page_block_size_supported(op, d);
    check_kernel_inputs(op, q, kcache, tile_scheduler_metadata, seqlens_k, block_table, num_splits,
                        k_scale);
  }
  // Checked before anything is written: the caller's workspace last.
  const Forward_buffers buffers = forward_buffers(
      op, q_in, q.options(), d, g, head_size_v, tile_scheduler_metadata.size(0), caller, workspace);
  if (g.seqlen_q > 0) {
    // The values are the first head_size_v columns of the key rows.
    const Forward_tensors tensors{q,
                                  kcache,
                                  kcache,
                                  seqlens_k,
                                  block_table,
                                  tile_scheduler_metadata,
                                  num_splits,
                                  buffers.out,
                                  buffers.softmax_lse,
                                  buffers.softmax_lse_accum,
                                  buffers.out_accum,
                                  k_scale};
    Kavro_fwd_mla_params params = forward_params(tensors, d, g, head_size_v, softmax_scale);
    launch_forward(tensors, params, kavro::platform::current_stream());
  }
  return forward_results<kCallerOwned>(buffers, caller, d, g, head_size_v);
}
}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& k_scale) {
  return mha_fwd_kvcache_mla_fp8<false>(q, kcache, head_size_v, seqlens_k, block_table,
                                        softmax_scale, is_causal_, tile_scheduler_metadata,
                                        num_splits, k_scale, nullptr, nullptr);
}

void mha_fwd_kvcache_mla_fp8_out(const at::Tensor& q, const at::Tensor& kcache,
                                 const int64_t head_size_v, const at::Tensor& seqlens_k,
                                 const at::Tensor& block_table, const double softmax_scale,
                                 bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                                 const at::Tensor& num_splits, const at::Tensor& k_scale,
                                 const at::Tensor& out, const at::Tensor& softmax_lse,
                                 const std::optional<at::Tensor>& workspace) {
  const kavro::host::Caller_buffers caller{out, softmax_lse};
  mha_fwd_kvcache_mla_fp8<true>(
      q, kcache, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
      tile_scheduler_metadata, num_splits, k_scale, &caller,
      workspace.has_value() && workspace->defined() ? &*workspace : nullptr);
}

namespace kavro {
namespace dev {
// The launchers' runtime-error path (kavro_device.h): PyTorch's error, raised
// to the operator's caller, who may go on using the device.
void raise_cuda_error(const char* function, const char* file, int line, const char* message) {
  throw c10::Error(
      c10::SourceLocation{function, file, static_cast<uint32_t>(line)},
      std::string("CUDA error (") + file + ":" + std::to_string(line) + "): " + message);
}
}  // namespace dev
}  // namespace kavro
