#pragma once
// The two plain records that host code fills and kernels receive by value,
// and the constants both sides share. One declaration for host and device:
// the field order and widths are the contract between them.

#include <atomic>
#include <cstddef>
#include <cstdint>

// The one home of the sizes and limits host code, kernels and (through the
// generated kavro_mla/_constants.py, cmake/kavro_constants.cpp) the Python
// side share.

static constexpr int TileSchedulerMetaDataSize = 8;  // int32 slots per plan row
static constexpr int MaxBatchSize = 4096;            // a batch holds fewer sequences

// Head sizes: columns of a query or key row, and of a value, which is the
// first kHeadSizeV columns of its key row.
static constexpr int kHeadSizeQK = 576;
static constexpr int kHeadSizeV = 512;
// Keys per key block: the plan's unit of work, the split kernel's key tile
// and the page size of the key cache.
static constexpr int kTokensPerBlock = 64;
// Key blocks the 16-bit split kernel asks L2 for ahead of its tile copies
// (prefetch.global.L2): block n - 1 - kKeyPrefetchBlocks while block n - 1 is
// copied, so that a DRAM latency of up to that many key blocks hides.
static constexpr int kKeyPrefetchBlocks = 2;
// Regrouped query rows per split-kernel block (one MMA tile).
static constexpr int kQueryTileRows = 64;
// Query heads per group in the partition count: a group of a key head's
// query heads fills one query tile at query length 1.
static constexpr int kHeadsPerGroup = kQueryTileRows;
// Plan cost of one piece of a sequence, in key blocks.
static constexpr int kOverheadBlocks = 5;

// Threads per block: split kernel (two warpgroups), combine kernel, metadata
// kernel (one warp).
static constexpr int kSplitThreads = 256;
static constexpr int kCombineThreads = 128;
static constexpr int kPlannerThreads = 32;
// Dynamic shared memory of a split-kernel block (kavro::SharedStorageMLA).
static constexpr int kSplitSharedBytes = 230400;
// The combine kernel's variants: the largest split count of one sequence
// each accepts, ascending. The launcher takes the smallest that covers the
// plan's partitions; the last one bounds the partitions of a plan.
static constexpr int kCombineBuckets[] = {32, 64, 96, 128, 160};
static constexpr int kNumCombineBuckets = int(sizeof(kCombineBuckets) / sizeof(int));
static constexpr int kMaxPartitions = kCombineBuckets[kNumCombineBuckets - 1];

// One row of the tile-scheduler metadata: what partition p works on.
// Sequences first_seq to last_seq inclusive: from key position first_pos of
// first_seq, through every sequence in between, to position last_pos_end
// (exclusive) of last_seq. first_split numbers the partition's piece of
// first_seq among that sequence's splits. A row with first_seq >= batch_size
// or first_seq > last_seq has no work.
struct Plan_row {
  int first_seq;
  int first_pos;  // a key block number times kTokensPerBlock
  int last_seq;
  int last_pos_end;  // a block boundary, or the key length when the piece ends the sequence
  int first_split;
  int reserved[3];  // not read
};
static_assert(sizeof(Plan_row) == TileSchedulerMetaDataSize * sizeof(int),
              "a plan row is TileSchedulerMetaDataSize int32");
static_assert(offsetof(Plan_row, first_seq) == 0 && offsetof(Plan_row, first_pos) == 4 &&
                  offsetof(Plan_row, last_seq) == 8 && offsetof(Plan_row, last_pos_end) == 12 &&
                  offsetof(Plan_row, first_split) == 16,
              "slots 0 to 4: first_seq, first_pos, last_seq, last_pos_end, first_split");

// Tile-scheduling record, filled by get_mla_metadata and passed by value to
// get_mla_metadata_kernel.
struct Mla_metadata_params {
  int* __restrict__ seqlens_k_ptr;                // [batch_size]
  int* __restrict__ tile_scheduler_metadata_ptr;  // [num_partitions, TileSchedulerMetaDataSize]
  int* __restrict__ num_splits_ptr;               // [batch_size + 1]
  int batch_size;
  int tokens_per_block;  // 64
  int overhead_blocks;   // 5
  int num_partitions;
};

// Forward record: one decoding step as the kernels see it after the query
// regrouping (num_heads key heads of seqlen_q rows each).
struct Kavro_fwd_mla_params {
  using index_t = int64_t;

  int batch_size;
  int seqlen_q;
  int d_qk;
  int d_v;
  int num_heads;
  int heads_ratio;
  int num_heads_per_head_k;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;
  int* __restrict__ seqlens_k_ptr;

  void* __restrict__ q_ptr;
  void* __restrict__ k_ptr;
  void* __restrict__ v_ptr;
  void* __restrict__ o_ptr;
  void* __restrict__ lse_ptr;

  index_t q_batch_stride;
  index_t k_batch_stride;
  index_t v_batch_stride;
  index_t o_batch_stride;
  index_t q_row_stride;
  index_t k_row_stride;
  index_t v_row_stride;
  index_t o_row_stride;
  index_t q_head_stride;
  index_t k_head_stride;
  index_t v_head_stride;
  index_t o_head_stride;

  int* __restrict__ block_table_ptr;
  index_t block_table_batch_stride;
  int page_block_size;

  int* __restrict__ tile_scheduler_metadata_ptr;
  int num_partitions;
  int* __restrict__ num_splits_ptr;

  void* __restrict__ lse_accum_ptr;
  void* __restrict__ o_accum_ptr;

  // Bounds of the device data the kernels check before use: a page index
  // must lie in [0, num_blocks), a sequence may reach at most
  // max_num_blocks_per_seq blocks of its block-table row.
  int num_blocks;
  int max_num_blocks_per_seq;

  // FP8 (e4m3) key cache only: the cache's scale, one float32 on the device
  // (a code's value is code x *k_scale_ptr), read by the split kernel and
  // never on the host. Null for a 16-bit cache.
  const float* __restrict__ k_scale_ptr;

  // This call's mark on the partial log-sum-exp slots it writes (never 0, the
  // combine's mark of a slot it consumed; kavro_fwd_mla_combine.h).
  uint32_t partial_stamp;

  // Sparse decoding only (kavro_fwd_mla_sparse_kernel.h): a sequence is one
  // query token, block_table_ptr its index lists (row i: the cache rows
  // token i attends to, page x 64 + row in page, -1 for none; row stride
  // block_table_batch_stride) and seqlens_k_ptr their lengths, of which none
  // may exceed topk (a longer one flags its token). 0 for the paged kernels.
  int topk;
};

// Host: a new Kavro_fwd_mla_params::partial_stamp for every forward call,
// never 0 (the odd multiplier spreads consecutive calls over all 32 bits, so
// that small integers left in a workspace are not the next call's stamp).
inline uint32_t next_partial_stamp() {
  static std::atomic<uint32_t> calls{0};
  uint32_t stamp = 0;
  while (stamp == 0) stamp = (calls.fetch_add(1) + 1u) * 0x9E3779B1u;
  return stamp;
}
