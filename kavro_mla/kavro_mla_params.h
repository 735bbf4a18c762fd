#pragma once
// The two plain records that host code fills and kernels receive by value,
// and the constants both sides share. One declaration for host and device:
// the field order and widths are the contract between them.

#include <cstdint>

static constexpr int TileSchedulerMetaDataSize = 8;  // int32 slots per plan row
static constexpr int MaxBatchSize = 4096;            // a batch holds fewer sequences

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
};
