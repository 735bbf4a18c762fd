#pragma once
// Split-KV MLA decoding: kernel traits, shared storage, the split-KV attention
// kernel, the split combine kernel and their launcher.
//
// One block of the split kernel handles one 64-row query tile of one head for
// one partition of the tile-scheduler plan. Warpgroup 0 computes scores and
// the masked online softmax; warpgroup 1 streams the query tile and the paged
// key blocks into shared memory with async copies. Both accumulate P x V, on
// output columns 0-255 and 256-511. The values are the first 512 columns of
// the key tile already in shared memory, so each cached key row is read once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_params.h"

// Messages name this unit by its logical path; line numbers stay real.
#line 22 "kavro_mla/kavro_fwd_mla_kernel"

template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_,
          typename elem_type = cutlass::bfloat16_t, int kHeadDimV_ = 0>
struct Kavro_fwd_kernel_traits_mla {
  using Element = elem_type;
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kHeadDim = kHeadDim_;  // columns of query and key rows
  static constexpr int kBlockM = kBlockM_;    // query rows per block
  static constexpr int kBlockN = kBlockN_;    // keys per key block (= cache page)
  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kHeadDimV = kHeadDimV_;  // value columns (first columns of a key row)

  static constexpr int kWarpgroupThreads = 128;
  static constexpr int kNWarpgroups = kNThreads / kWarpgroupThreads;
  static constexpr int kColsPerWarpgroup =
      kHeadDimV / kNWarpgroups;  // output columns per warpgroup

  // Shared tiles are 64-element (128-byte) wide sub-tiles with the 128-byte swizzle.
  static constexpr int kSubTileCols = 128 / int(sizeof(Element));
  static constexpr int kNumSubTiles = kHeadDim / kSubTileCols;
  static constexpr int kSubTileBytes = kBlockM * 128;
  static constexpr int kTileBytes = kBlockM * kHeadDim * int(sizeof(Element));

  static constexpr int kScoreSteps = kHeadDim / 16;  // k-steps of S = Q x K^T
  static constexpr int kValueSteps = kBlockN / 16;   // k-steps of O += P x V
  static constexpr int kScoreRegs = kBlockM * kBlockN / kWarpgroupThreads;             // 32
  static constexpr int kOutputRegs = kBlockM * kColsPerWarpgroup / kWarpgroupThreads;  // 128

  static constexpr bool kIsBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;
  using MmaScores =
      std::conditional_t<kIsBf16,
                         kavro::dev::gmma::MMA_64x64x16_F32BF16BF16_SS<kavro::dev::GmmaMajor::K,
                                                                       kavro::dev::GmmaMajor::K>,
                         kavro::dev::gmma::MMA_64x64x16_F32F16F16_SS<kavro::dev::GmmaMajor::K,
                                                                     kavro::dev::GmmaMajor::K>>;
  using MmaOutput =
      std::conditional_t<kIsBf16,
                         kavro::dev::gmma::MMA_64x256x16_F32BF16BF16_RS<kavro::dev::GmmaMajor::K,
                                                                        kavro::dev::GmmaMajor::MN>,
                         kavro::dev::gmma::MMA_64x256x16_F32F16F16_RS<kavro::dev::GmmaMajor::K,
                                                                      kavro::dev::GmmaMajor::MN>>;

  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                    std::is_same_v<Element, cutlass::half_t>,
                "16-bit element types only");
  static_assert(kBlockM == 64 && kBlockN == 64, "one 64-row MMA tile of queries and of keys");
  static_assert(kNWarps == 8, "two warpgroups");
  static_assert(kHeadDim % kSubTileCols == 0, "whole swizzle sub-tiles");
  static_assert(kHeadDimV == 512 && kColsPerWarpgroup == 256,
                "each warpgroup owns 256 output columns");
  static_assert(kScoreRegs == 32 && kOutputRegs == 128,
                "accumulator fragments of m64n64 and m64n256");
};

namespace kavro {

template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kHeadDim = Kernel_traits::kHeadDim;
  static constexpr int kHeadDimV = Kernel_traits::kHeadDimV;

  // While key blocks are processed.
  struct Main {
    Element q[kBlockM * kHeadDim];     // 64 x 576, 9 swizzled sub-tiles of 64 x 64
    Element k[2][kBlockN * kHeadDim];  // key block n in k[n % 2], same layout
    uint32_t p[kBlockM * kBlockN /
               2];           // probabilities in fragment order: slot j of thread t at 1024 j + 8 t
    float rescale[2 * 128];  // row factors of thread t of warpgroup 0 at 8 t
  };
  // After the last key block of a work item.
  struct Epilogue {
    float row_max[2 * 128];  // running maxima of thread t of warpgroup 0 at 8 t
    float row_sum[2 * 128];  // its partial sums at 1024 + 8 t
    // The finished 64 x 512 output tile, rows padded by 16 bytes: float32 on
    // the partial path, elements on the direct path.
    char staging[kBlockM * (kHeadDimV * 4 + 16)];
    // Loader thread t met a page outside the cache in this work item (all
    // loader threads read the same pages; one slot each keeps the stores
    // free of divergence).
    int bad_page[128];
  };
  union {
    Main main;
    Epilogue epilogue;
  };
};

namespace detail {

template <typename Kernel_traits>
struct Layout_check {
  using S = SharedStorageMLA<Kernel_traits>;
  static_assert(sizeof(S) == 230400, "230400 bytes of dynamic shared memory");
  static_assert(offsetof(typename S::Main, k) == 73728 && offsetof(typename S::Main, p) == 221184 &&
                    offsetof(typename S::Main, rescale) == 229376,
                "query tile, two key tiles, probability tile, rescale slots");
  static_assert(offsetof(typename S::Epilogue, row_sum) == 1024 &&
                    offsetof(typename S::Epilogue, staging) == 2048,
                "row-max slots, row-sum slots, output staging");
  static constexpr bool value = true;
};

// K-major operand with the 128-byte swizzle, 16-bit elements: rows 128 bytes
// apart, groups of 8 rows 1024 bytes apart (stride byte offset), leading byte
// offset unused (1). Start address and offsets in 16-byte units.
KAVRO_DEVICE uint64_t desc_k_major_sw128(uint32_t smem_addr) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = static_cast<uint16_t>((smem_addr & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = 1;
  desc.bitfield.stride_byte_offset_ = 1024 >> 4;
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::SM90::GMMA::LayoutType::B128);
  return desc.desc_;
}

// MN-major operand with the 128-byte swizzle: 64 contiguous MN elements per
// 128-byte row, the next 64 MN elements one sub-tile (8192 bytes) further
// (leading byte offset), groups of 8 K rows 1024 bytes apart (stride byte offset).
KAVRO_DEVICE uint64_t desc_mn_major_sw128(uint32_t smem_addr, uint32_t sub_tile_bytes) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = static_cast<uint16_t>((smem_addr & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = static_cast<uint16_t>(sub_tile_bytes >> 4);
  desc.bitfield.stride_byte_offset_ = 1024 >> 4;
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::SM90::GMMA::LayoutType::B128);
  return desc.desc_;
}

// Tile layout: 9 sub-tiles of 64 rows x 128 bytes, 8192 bytes apart; in a
// sub-tile row r, 16-byte chunk c lies at position c ^ (r % 8). A loader
// thread's rows t / 8 + 16 g all have r % 8 = (t / 8) % 8, so its chunk
// t % 8 lands at the same offset in every row group and sub-tile.
template <typename Kernel_traits>
KAVRO_DEVICE int loader_smem_offset(int loader_tid) {
  const int row = loader_tid / 8;
  return row * 128 + 16 * ((loader_tid % 8) ^ (row % 8));
}

// Issues the loader thread's copies of one row group: 9 chunks of 16 bytes.
template <typename Kernel_traits>
KAVRO_DEVICE void copy_row(char* dst, const typename Kernel_traits::Element* src) {
#pragma unroll
  for (int j = 0; j < Kernel_traits::kNumSubTiles; ++j) {
    dev::cp_async_16(dst + j * Kernel_traits::kSubTileBytes, src + j * Kernel_traits::kSubTileCols);
  }
}

// Zeroes the positions copy_row would fill.
template <typename Kernel_traits>
KAVRO_DEVICE void zero_row(char* dst) {
#pragma unroll
  for (int j = 0; j < Kernel_traits::kNumSubTiles; ++j) {
    dev::st_shared(reinterpret_cast<dev::U32x4*>(dst + j * Kernel_traits::kSubTileBytes),
                   dev::U32x4{0, 0, 0, 0});
  }
}

// Issues the copies of key block rows (cache page `page`) into `tile`; with
// kGuard, rows at or beyond `valid_rows` are zeroed instead.
template <typename Kernel_traits, bool kGuard>
KAVRO_DEVICE void load_key_block(const Kavro_fwd_mla_params& params, char* tile, int page,
                                 int head_k, int valid_rows, int loader_tid) {
  using Element = typename Kernel_traits::Element;
  const Element* src = reinterpret_cast<const Element*>(params.k_ptr) +
                       int64_t(page) * params.k_batch_stride +
                       int64_t(head_k) * params.k_head_stride +
                       int64_t(loader_tid / 8) * params.k_row_stride + 8 * (loader_tid % 8);
  char* dst = tile + loader_smem_offset<Kernel_traits>(loader_tid);
#pragma unroll
  for (int g = 0; g < Kernel_traits::kBlockN / 16; ++g) {
    const int row = loader_tid / 8 + 16 * g;
    if (!kGuard || row < valid_rows) {
      copy_row<Kernel_traits>(dst + g * 16 * 128, src + int64_t(16 * g) * params.k_row_stride);
    } else {
      zero_row<Kernel_traits>(dst + g * 16 * 128);
    }
  }
}

// Row r0 = 16 (t / 32) + (t % 32) / 4 and r1 = r0 + 8 of the accumulator
// fragment of thread t of a warpgroup; register i belongs to row (i % 4) / 2
// and column 8 (i / 4) + 2 (t % 4) + i % 2.
KAVRO_DEVICE int fragment_row(int wg_tid, int half) {
  return 16 * (wg_tid / 32) + (wg_tid % 32) / 4 + 8 * half;
}
KAVRO_DEVICE int fragment_col(int wg_tid, int reg) {
  return 8 * (reg / 4) + 2 * (wg_tid % 4) + reg % 2;
}

template <int kRegs>
KAVRO_DEVICE void rescale_rows(float (&acc)[kRegs], const float (&factor)[2]) {
#pragma unroll
  for (int i = 0; i < kRegs; ++i) acc[i] *= factor[(i % 4) / 2];
}

// O = factor * O + P x V over one key block for the warpgroup's 256 output
// columns: B is the MN-major value operand starting at shared address
// `smem_v` (4 sub-tiles of 64 columns), A the probabilities in registers in
// the accumulator order of the score product (k-step kk uses pairs 4 kk..4 kk+3).
template <typename Kernel_traits>
KAVRO_DEVICE void value_product(float (&acc_o)[Kernel_traits::kOutputRegs],
                                const float (&factor)[2],
                                const uint32_t (&p_frag)[Kernel_traits::kScoreRegs / 2],
                                uint32_t smem_v) {
  using MmaOutput = typename Kernel_traits::MmaOutput;
  rescale_rows(acc_o, factor);
#pragma unroll
  for (int i = 0; i < Kernel_traits::kOutputRegs; ++i) dev::fence_operand(acc_o[i]);
  dev::wgmma_fence();
#pragma unroll
  for (int kk = 0; kk < Kernel_traits::kValueSteps; ++kk) {
    dev::mma_rs<MmaOutput>(
        p_frag, 4 * kk, desc_mn_major_sw128(smem_v + kk * 16 * 128, Kernel_traits::kSubTileBytes),
        acc_o, dev::GmmaScaleOut::One);
  }
  dev::wgmma_commit();
  dev::wgmma_wait<0>();
#pragma unroll
  for (int i = 0; i < Kernel_traits::kOutputRegs; ++i) dev::fence_operand(acc_o[i]);
}

// Sum of the 4 threads of a row (lane distances 2 and 1).
KAVRO_DEVICE float quad_sum(float v) {
  v += dev::shfl_xor(v, 2);
  v += dev::shfl_xor(v, 1);
  return v;
}

KAVRO_DEVICE float quad_max(float v) {
  v = dev::fmax_(v, dev::shfl_xor(v, 2));
  v = dev::fmax_(v, dev::shfl_xor(v, 1));
  return v;
}

constexpr float kInfinity = __builtin_huge_valf();
constexpr float kLn2 = 0.6931472f;

// Finalises the rows of a thread: total of the 4 partial sums, inverse and
// natural log-sum-exp; scales the output accumulators by the inverse.
// row_max is the maximum of the scaled scores in the base-2 domain.
template <int kRegs>
KAVRO_DEVICE void finalise_rows(float (&acc_o)[kRegs], const float (&row_max)[2],
                                const float (&row_sum)[2], float (&lse)[2]) {
  float inv[2];
#pragma unroll
  for (int half = 0; half < 2; ++half) {
    const float total = quad_sum(row_sum[half]);
    // A NaN total (a NaN score reached the row) gives a NaN log-sum-exp.
    if (total != 0.f) {
      inv[half] = dev::rcp_rn(total);
      lse[half] = (row_max[half] + dev::log2_approx(total)) * kLn2;
    } else {
      inv[half] = 1.f;
      lse[half] = -kInfinity;
    }
  }
  rescale_rows(acc_o, inv);
}

// Output staging rows are padded by 16 bytes, so the 8 rows a warp touches at
// once fall into different banks on both sides (fragment-order stores,
// row-contiguous 16-byte reads) while every address stays affine.
template <typename Kernel_traits, bool kPartial>
constexpr int kStageRowBytes =
    Kernel_traits::kHeadDimV*(kPartial ? 4 : int(sizeof(typename Kernel_traits::Element))) + 16;

// Stores the warpgroup's finalised accumulators into the output staging:
// elements on the direct path, float32 on the partial path.
template <typename Kernel_traits, bool kPartial>
KAVRO_DEVICE void stage_output(char* staging, const float (&acc_o)[Kernel_traits::kOutputRegs],
                               int wg, int wg_tid) {
  using Element = typename Kernel_traits::Element;
  constexpr int kRowBytes = kStageRowBytes<Kernel_traits, kPartial>;
  constexpr int kElemBytes = kPartial ? 4 : int(sizeof(Element));
  char* const base = staging + fragment_row(wg_tid, 0) * kRowBytes +
                     (wg * Kernel_traits::kColsPerWarpgroup + fragment_col(wg_tid, 0)) * kElemBytes;
#pragma unroll
  for (int i = 0; i < Kernel_traits::kOutputRegs; i += 2) {
    // Register pair i: row r0 + 8 ((i % 4) / 2), column 8 (i / 4) from the thread's first.
    char* dst = base + ((i % 4) / 2) * 8 * kRowBytes + 8 * (i / 4) * kElemBytes;
    if constexpr (kPartial) {
      dev::st_shared(
          reinterpret_cast<dev::U32x2*>(dst),
          dev::U32x2{dev::bit_cast<uint32_t>(acc_o[i]), dev::bit_cast<uint32_t>(acc_o[i + 1])});
    } else {
      dev::st_shared(reinterpret_cast<uint32_t*>(dst), dev::pack2<Element>(acc_o[i], acc_o[i + 1]));
    }
  }
}

// Warpgroup 0 copies the staged 64 x 512 tile to global memory with 16-byte
// stores, rows at or beyond seqlen_q skipped. A row has 64 (elements) or 128
// (float32) chunks; 8 or 16 consecutive threads cover it, 128 contiguous
// bytes per thread step, and the rows of a thread sit a fixed stride apart.
template <typename Kernel_traits, bool kPartial, typename Out>
KAVRO_DEVICE void store_staged_tile(const char* staging, Out* dst, int64_t row_stride, int m_block,
                                    int seqlen_q, int wg_tid) {
  constexpr int kRowBytes = kStageRowBytes<Kernel_traits, kPartial>;
  constexpr int kChunks = (kRowBytes - 16) / 16;
  constexpr int kThreadsPerRow = kChunks / 8;
  constexpr int kRowsPerPass = Kernel_traits::kWarpgroupThreads / kThreadsPerRow;
  constexpr int kChunkElems = 16 / int(sizeof(Out));
  static_assert(
      kChunks % 8 == 0 && kRowsPerPass * kThreadsPerRow == Kernel_traits::kWarpgroupThreads,
      "whole rows");
  const int row0 = wg_tid / kThreadsPerRow;
  const int chunk0 = wg_tid % kThreadsPerRow;
  const char* src = staging + row0 * kRowBytes + 16 * chunk0;
#pragma unroll
  for (int i = 0; i < Kernel_traits::kBlockM / kRowsPerPass; ++i) {
    const int q_row = m_block * Kernel_traits::kBlockM + row0 + kRowsPerPass * i;
    if (q_row >= seqlen_q) continue;
    Out* dst_row = dst + int64_t(q_row) * row_stride + kChunkElems * chunk0;
#pragma unroll
    for (int c = 0; c < 8; ++c) {
      const dev::U32x4 v = dev::ld_shared(reinterpret_cast<const dev::U32x4*>(
          src + kRowsPerPass * i * kRowBytes + 16 * kThreadsPerRow * c));
      dev::st_global(reinterpret_cast<dev::U32x4*>(dst_row + kChunkElems * kThreadsPerRow * c), v);
    }
  }
}

// ------------------------------------------------------------ device-data checks
// Lengths, block-table entries, plan rows and split counts live in device
// memory the host does not read. Each value is checked where the kernels read
// it, before it addresses memory. A work item whose data is inconsistent reads
// no key and comes back flagged: NaN output rows and NaN log-sum-exp. The
// other items of the batch are unaffected.

// Quiet NaN, the flag value of rows.
KAVRO_DEVICE float nan_flag() { return dev::bit_cast<float>(0x7fc00000u); }

// Blocks of kBlockN keys that cover `len` keys: 0 for len <= 0, no overflow
// near INT_MAX.
template <int kBlockN>
KAVRO_DEVICE int key_blocks(int len) {
  return len > 0 ? (len - 1) / kBlockN + 1 : 0;
}

struct Plan_row {
  int first_seq, first_pos, last_seq, last_pos_end, first_split;
};

KAVRO_DEVICE const int* plan_row_ptr(const Kavro_fwd_mla_params& params, int p) {
  return params.tile_scheduler_metadata_ptr + int64_t(p) * TileSchedulerMetaDataSize;
}

// Slots 0 to 3 as one 16-byte load; slot 4 only when asked for (-1 otherwise).
KAVRO_DEVICE Plan_row load_plan_row(const Kavro_fwd_mla_params& params, int p,
                                    bool with_split = false) {
  const int* row = plan_row_ptr(params, p);
  const dev::I32x4 v = dev::ld_global(reinterpret_cast<const dev::I32x4*>(row));
  return {v.x, v.y, v.z, v.w, with_split ? dev::ld_global(row + 4) : -1};
}

KAVRO_DEVICE bool row_has_work(const Plan_row& row, int batch_size) {
  return row.first_seq < batch_size && row.first_seq <= row.last_seq;
}

// Where the walk over the plan stands after a row: the sequence, key
// position and piece index the next row must start with. Before row 0 it
// stands at (0, 0, 0); a row without work leaves it at the end of the batch;
// a row whose last sequence lies outside the batch leaves it nowhere (-1).
struct Plan_cursor {
  int seq, pos, split;
};

// Row p is `row` (slots 0 to 3).
KAVRO_DEVICE Plan_cursor cursor_after(const Kavro_fwd_mla_params& params, const Plan_row& row,
                                      int p) {
  if (!row_has_work(row, params.batch_size)) return {params.batch_size, 0, 0};
  if (row.last_seq < 0 || row.last_seq >= params.batch_size) return {-1, 0, 0};
  const int seqlen_k = dev::ld_global(params.seqlens_k_ptr + row.last_seq);
  if (row.last_pos_end == seqlen_k) return {row.last_seq + 1, 0, 0};
  const int last_piece =
      row.first_seq == row.last_seq ? dev::ld_global(plan_row_ptr(params, p) + 4) : 0;
  return {row.last_seq, row.last_pos_end, int(uint32_t(last_piece) + 1u)};  // wraps, never UB
}

// Where the rows up to row q leave the walk: after the last of them with
// work, or at (0, 0, 0) when none has work. Only a plan with an empty row
// between rows with work gets here; the scan is serial but uniform, so it
// costs nothing to the code of valid plans.
KAVRO_DEVICE Plan_cursor cursor_after_rows(const Kavro_fwd_mla_params& params, int q) {
  for (int r = q; r >= 0; --r) {
    const Plan_row prev = load_plan_row(params, r);
    if (row_has_work(prev, params.batch_size)) return cursor_after(params, prev, r);
  }
  return {0, 0, 0};
}

struct Work_item {
  int seqlen_k;
  int block_begin, block_end;  // key blocks processed, [block_begin, block_end)
  bool valid;                  // false: nothing is read, the rows are flagged NaN
  bool partial;                // the result goes to partial-buffer slot split_slot
  bool writes;  // false: the split counts place the result nowhere (the combine kernel flags it)
  int split_slot;
};

// Work item of sequence b. With in_row, b is one of the sequences of plan row
// `row`; otherwise the plan leaves b uncovered (between the end `from` of the
// previous row and this row, or after the last row) and the item only flags
// it. A valid piece k of the sequence's n pieces (split counts) starts at 0
// when k = 0 and at a block boundary after 0 otherwise, ends at the length
// when k = n - 1 and at a block boundary before it otherwise (where its row
// stops and a later row goes on), and the row's first piece continues the
// previous row exactly.
template <int kBlockN>
KAVRO_DEVICE Work_item make_work_item(const Kavro_fwd_mla_params& params, const Plan_row& row,
                                      int b, bool in_row, bool row_ok, const Plan_cursor& from,
                                      bool last_row) {
  const int seqlen_k = dev::ld_global(params.seqlens_k_ptr + b);
  const int split_begin = dev::ld_global(params.num_splits_ptr + b);
  const int split_end = dev::ld_global(params.num_splits_ptr + b + 1);
  const int64_t num_pieces = int64_t(split_end) - split_begin;
  const bool splits_ok =
      split_begin >= 0 && num_pieces >= 1 && split_end <= params.batch_size + params.num_partitions;

  const bool is_first = in_row && b == row.first_seq;
  const bool is_last = in_row && b == row.last_seq;
  const int start = is_first ? row.first_pos : 0;
  const int end = is_last ? row.last_pos_end : seqlen_k;
  const int piece = in_row ? (is_first ? row.first_split : 0) : (b == from.seq ? from.split : 0);

  const bool length_ok = seqlen_k >= 0 &&
                         key_blocks<kBlockN>(seqlen_k) <= params.max_num_blocks_per_seq &&
                         (seqlen_k == 0 || params.num_blocks > 0);
  const bool piece_ok = piece >= 0 && piece < num_pieces;
  const bool start_ok = piece == 0 ? start == 0 : start > 0 && start < end && start % kBlockN == 0;
  const bool end_ok = piece == num_pieces - 1 ? end == seqlen_k
                                              : is_last && !last_row && end > start &&
                                                    end < seqlen_k && end % kBlockN == 0;
  const bool chain_ok = !is_first || (from.seq == b ? start == from.pos && piece == from.split
                                                    : from.seq >= 0 && from.seq < b && piece == 0);
  const bool valid =
      in_row && row_ok && splits_ok && length_ok && piece_ok && start_ok && end_ok && chain_ok;

  Work_item item;
  item.seqlen_k = seqlen_k;
  item.valid = valid;
  item.block_begin = valid ? start / kBlockN : 0;
  item.block_end = valid ? key_blocks<kBlockN>(end) : 0;
  item.partial = num_pieces != 1;
  item.writes = num_pieces == 1 || splits_ok;
  // Slot of the piece, or of the nearest piece when its index is out of range.
  const int last = splits_ok ? int(num_pieces - 1) : 0;
  item.split_slot = splits_ok ? split_begin + (piece < 0 ? 0 : piece > last ? last : piece) : 0;
  return item;
}

// Cache page of key block n of a block-table row. A page outside the cache
// is replaced by page 0 (read, never used) and sets `bad`.
KAVRO_DEVICE int checked_page(const int* block_table_row, int n, int num_blocks, bool& bad) {
  const int page = dev::ld_global(block_table_row + n);
  const bool ok = uint32_t(page) < uint32_t(num_blocks);
  bad = bad || !ok;
  return ok ? page : 0;
}

// Flags a thread's rows of a work item: NaN output and log-sum-exp.
template <int kRegs>
KAVRO_DEVICE void flag_rows(float (&acc_o)[kRegs], float (&lse)[2]) {
#pragma unroll
  for (int i = 0; i < kRegs; ++i) acc_o[i] = nan_flag();
  lse[0] = lse[1] = nan_flag();
}

}  // namespace detail

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
KAVRO_GLOBAL void KAVRO_LAUNCH_BOUNDS(Kernel_traits::kNThreads, 1)
    kavro_fwd_splitkv_mla_kernel(const Kavro_fwd_mla_params params) {
  using Element = typename Kernel_traits::Element;
  using MmaScores = typename Kernel_traits::MmaScores;
  constexpr int kBlockM = Kernel_traits::kBlockM;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  constexpr int kTileBytes = Kernel_traits::kTileBytes;
  constexpr int kScoreRegs = Kernel_traits::kScoreRegs;
  constexpr int kOutputRegs = Kernel_traits::kOutputRegs;
  constexpr int kThreads = Kernel_traits::kNThreads;
  constexpr int kWgThreads = Kernel_traits::kWarpgroupThreads;
  static_assert(detail::Layout_check<Kernel_traits>::value, "shared storage layout");
  // Barrier 0 is passed as bar.sync 0, 256 by both warpgroups from their own
  // code paths (each warp is uniform, which is all bar.sync requires).
  static_assert(std::is_same_v<SharedStorage, SharedStorageMLA<Kernel_traits>>,
                "shared storage of the traits");

  const int m_block = dev::block_idx_x();
  const int bidh = dev::block_idx_y();
  const int partition_idx = dev::block_idx_z();
  const int tidx = dev::thread_idx();
  // Uniform per warp: every lane takes lane 0's warpgroup.
  const int wg = dev::shfl_idx(tidx / kWgThreads, 0);
  const int wg_tid = tidx % kWgThreads;

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(dev::dynamic_smem());
  const uint32_t smem_q = dev::smem_u32(shared.main.q);
  const uint32_t smem_k0 = dev::smem_u32(shared.main.k[0]);

  // The block's plan row and where the rows before it leave the walk. A row
  // without work ends the block at once, except the first of the trailing
  // rows without work, which flags what the rows before leave uncovered.
  detail::Plan_row row = detail::load_plan_row(params, partition_idx);
  const bool has_work = detail::row_has_work(row, params.batch_size);
  if (has_work) row.first_split = dev::ld_global(detail::plan_row_ptr(params, partition_idx) + 4);
  const bool last_row = partition_idx == params.num_partitions - 1;
  detail::Plan_cursor from{0, 0, 0};
  if (partition_idx > 0) {
    const detail::Plan_row prev = detail::load_plan_row(params, partition_idx - 1);
    if (detail::row_has_work(prev, params.batch_size)) {
      from = detail::cursor_after(params, prev, partition_idx - 1);
    } else if (has_work) {
      from = detail::cursor_after_rows(params, partition_idx - 2);
    } else {
      return;  // an empty row after an empty row
    }
  }
  // An empty row before a row with work: that row takes over the walk.
  if (!has_work && !last_row &&
      detail::row_has_work(detail::load_plan_row(params, partition_idx + 1), params.batch_size))
    return;
  const bool row_ok = row.first_seq >= 0 && row.last_seq < params.batch_size;
  // Work items: the row's sequences, preceded by the sequences the plan
  // leaves uncovered since the previous row with work and, in the last row,
  // followed by those after it; uncovered sequences are only flagged.
  // A row that names sequences outside the batch covers nothing of its own;
  // it flags the sequences between the previous row and the next one.
  const bool own_items = has_work && row_ok;
  int own_lo = own_items ? row.first_seq : params.batch_size;
  int own_hi = own_items ? row.last_seq : params.batch_size - 1;
  if (has_work && !row_ok && !last_row) {
    const detail::Plan_row next = detail::load_plan_row(params, partition_idx + 1);
    own_hi = detail::row_has_work(next, params.batch_size) && next.first_seq >= 0
                 ? next.first_seq - 1
                 : params.batch_size - 1;
  }
  const int item_lo = from.seq >= 0 && from.seq < own_lo ? from.seq : own_lo;
  const int item_hi = last_row ? params.batch_size - 1 : own_hi;
  if (item_lo > item_hi) return;

  const int bidh_k = bidh / params.heads_ratio;
  const int row_in_block[2] = {detail::fragment_row(wg_tid, 0), detail::fragment_row(wg_tid, 1)};

  for (int batch_idx = item_lo; batch_idx <= item_hi; ++batch_idx) {
    // The previous item's staging must be read out before the tiles are refilled.
    if (batch_idx > item_lo) dev::named_barrier_sync(0, kThreads);

    const bool in_row = own_items && batch_idx >= row.first_seq && batch_idx <= row.last_seq;
    const detail::Work_item item =
        detail::make_work_item<kBlockN>(params, row, batch_idx, in_row, row_ok, from, last_row);
    const int seqlen_k = item.seqlen_k;
    const int block_begin = item.block_begin;
    const int block_end = item.block_end;

    float acc_o[kOutputRegs];  // 2 rows x 64 of the warpgroup's 256 output columns
#pragma unroll
    for (int i = 0; i < kOutputRegs; ++i) acc_o[i] = 0.f;
    float row_max[2] = {-detail::kInfinity, -detail::kInfinity};
    float row_sum[2] = {0.f, 0.f};

    if (wg == 0) {
      // ---------------------------------------------------------------- score warpgroup
      for (int n_block = block_end - 1; n_block >= block_begin; --n_block) {
        dev::named_barrier_sync(0, kThreads);  // key block n_block (and the query tile) landed
        const uint32_t smem_k = smem_k0 + uint32_t(n_block % 2) * kTileBytes;
        // Descriptors of step ks differ from those of step 0 in the start address only.
        const uint64_t desc_q = detail::desc_k_major_sw128(smem_q);
        const uint64_t desc_k = detail::desc_k_major_sw128(smem_k);

        float scores[kScoreRegs];  // 2 rows x 16 of the 64 x 64 score tile
        dev::wgmma_fence();
#pragma unroll
        for (int ks = 0; ks < Kernel_traits::kScoreSteps; ++ks) {
          const uint32_t offset = ((ks / 4) * Kernel_traits::kSubTileBytes + (ks % 4) * 32) >> 4;
          dev::mma_ss<MmaScores>(desc_q + offset, desc_k + offset, scores,
                                 ks == 0 ? dev::GmmaScaleOut::Zero : dev::GmmaScaleOut::One);
        }
        dev::wgmma_commit();
        dev::wgmma_wait<0>();
#pragma unroll
        for (int i = 0; i < kScoreRegs; ++i) dev::fence_operand(scores[i]);

          // Scores in the base-2 domain of the scaled softmax, so that the
          // running maximum is the maximum of the scaled scores whatever the
          // sign of the scale.
#pragma unroll
        for (int i = 0; i < kScoreRegs; ++i) scores[i] *= params.softmax_scale_log2;

        // Masking: in the non-causal variant only the first block processed
        // can reach past the sequence end; in the causal variant every block
        // above the causal limit of the tile's first row is masked.
        bool need_mask;
        if constexpr (Is_causal) {
          const int min_limit =
              seqlen_k - 1 -
              (params.seqlen_q - 1 - m_block * kBlockM) / params.num_heads_per_head_k;
          need_mask = n_block * kBlockN + kBlockN - 1 > min_limit;
        } else {
          need_mask = n_block == block_end - 1 && (n_block + 1) * kBlockN > seqlen_k;
        }
        if (need_mask) {
#pragma unroll
          for (int i = 0; i < kScoreRegs; ++i) {
            const int col = detail::fragment_col(wg_tid, i);
            int limit;  // last visible column of the row in this block
            if constexpr (Is_causal) {
              const int q_row = m_block * kBlockM + row_in_block[(i % 4) / 2];
              limit = (seqlen_k - 1 - n_block * kBlockN) -
                      (params.seqlen_q - 1 - q_row) / params.num_heads_per_head_k;
            } else {
              limit = seqlen_k - n_block * kBlockN - 1;
            }
            if (col > limit) scores[i] = -detail::kInfinity;
          }
        }

        // Online softmax of the thread's two rows.
        float factor[2];
#pragma unroll
        for (int half = 0; half < 2; ++half) {
          float m_blk = row_max[half];
#pragma unroll
          for (int i = 0; i < kScoreRegs; ++i) {
            if ((i % 4) / 2 == half) m_blk = dev::fmax_(m_blk, scores[i]);
          }
          const float m_new = detail::quad_max(m_blk);
          // A fully masked row subtracts 0: its scores are -inf and give 0, not NaN.
          const float ms = m_new == -detail::kInfinity ? 0.f : m_new;
          float sum = 0.f;
#pragma unroll
          for (int i = 0; i < kScoreRegs; ++i) {
            if ((i % 4) / 2 == half) {
              scores[i] = dev::exp2_approx(scores[i] - ms);
              sum += scores[i];
            }
          }
          // No earlier output (first block, or every earlier key masked): 0, never NaN.
          factor[half] =
              row_max[half] == -detail::kInfinity ? 0.f : dev::exp2_approx(row_max[half] - m_new);
          row_sum[half] = factor[half] * row_sum[half] + sum;
          row_max[half] = m_new;
        }

        // Hand probabilities and factors to warpgroup 1, in fragment order.
        uint32_t p_frag[kScoreRegs / 2];
#pragma unroll
        for (int i = 0; i < kScoreRegs / 2; ++i)
          p_frag[i] = dev::pack2<Element>(scores[2 * i], scores[2 * i + 1]);
        dev::st_shared(
            reinterpret_cast<dev::U32x2*>(shared.main.rescale + 2 * wg_tid),
            dev::U32x2{dev::bit_cast<uint32_t>(factor[0]), dev::bit_cast<uint32_t>(factor[1])});
#pragma unroll
        for (int j = 0; j < kScoreRegs / 4; ++j) {
          dev::st_shared(reinterpret_cast<dev::U32x2*>(shared.main.p + 256 * j + 2 * wg_tid),
                         dev::U32x2{p_frag[2 * j], p_frag[2 * j + 1]});
        }
        dev::named_barrier_arrive(7, kThreads);

        // O = factor * O + P x V for output columns 0..255.
        detail::value_product<Kernel_traits>(acc_o, factor, p_frag, smem_k);
      }
      // Final statistics for warpgroup 1.
      dev::st_shared(
          reinterpret_cast<dev::U32x2*>(shared.epilogue.row_max + 2 * wg_tid),
          dev::U32x2{dev::bit_cast<uint32_t>(row_max[0]), dev::bit_cast<uint32_t>(row_max[1])});
      dev::st_shared(
          reinterpret_cast<dev::U32x2*>(shared.epilogue.row_sum + 2 * wg_tid),
          dev::U32x2{dev::bit_cast<uint32_t>(row_sum[0]), dev::bit_cast<uint32_t>(row_sum[1])});
      dev::named_barrier_arrive(8, kThreads);
    } else {
      // ---------------------------------------------------------------- loader warpgroup
      const int chunk_col = wg_tid % 8;
      const int* block_table =
          params.block_table_ptr + int64_t(batch_idx) * params.block_table_batch_stride;
      bool bad_page = false;
      if (block_end > block_begin) {
        // Query tile: rows below seqlen_q, zeros past them.
        const Element* q_base = reinterpret_cast<const Element*>(params.q_ptr) +
                                int64_t(batch_idx) * params.q_batch_stride +
                                int64_t(bidh) * params.q_head_stride;
        char* q_dst = reinterpret_cast<char*>(shared.main.q) +
                      detail::loader_smem_offset<Kernel_traits>(wg_tid);
#pragma unroll
        for (int g = 0; g < kBlockM / 16; ++g) {
          const int q_row = m_block * kBlockM + wg_tid / 8 + 16 * g;
          if (q_row < params.seqlen_q) {
            detail::copy_row<Kernel_traits>(
                q_dst + g * 16 * 128,
                q_base + int64_t(q_row) * params.q_row_stride + 8 * chunk_col);
          } else {
            // Rows past the queries: zeros, not the previous item's staged
            // output (written by other threads, never fenced for wgmma).
            detail::zero_row<Kernel_traits>(q_dst + g * 16 * 128);
          }
        }
        // The highest key block, guarded and zero-filled past the sequence end.
        const int n_first = block_end - 1;
        const int page = detail::checked_page(block_table, n_first, params.num_blocks, bad_page);
        detail::load_key_block<Kernel_traits, true>(
            params, reinterpret_cast<char*>(shared.main.k[n_first % 2]), page, bidh_k,
            seqlen_k - n_first * kBlockN, wg_tid);
        dev::cp_async_commit();
      }
      int next_page =
          block_end - 2 >= block_begin
              ? detail::checked_page(block_table, block_end - 2, params.num_blocks, bad_page)
              : 0;

      for (int n_block = block_end - 1; n_block >= block_begin; --n_block) {
        dev::cp_async_wait<0>();
        dev::fence_proxy_async_shared();  // the tiles are read by wgmma
        // Key block n_block is visible; tile (n_block - 1) % 2 is free.
        dev::named_barrier_sync(0, kThreads);
        if (n_block - 1 >= block_begin) {
          detail::load_key_block<Kernel_traits, false>(
              params, reinterpret_cast<char*>(shared.main.k[(n_block - 1) % 2]), next_page, bidh_k,
              kBlockN, wg_tid);
          dev::cp_async_commit();
          if (n_block - 2 >= block_begin)
            next_page = detail::checked_page(block_table, n_block - 2, params.num_blocks, bad_page);
        }
        dev::named_barrier_sync(7, kThreads);  // probabilities and factors of n_block

        const dev::U32x2 f =
            dev::ld_shared(reinterpret_cast<const dev::U32x2*>(shared.main.rescale + 2 * wg_tid));
        const float factor[2] = {dev::bit_cast<float>(f.x), dev::bit_cast<float>(f.y)};
        uint32_t p_frag[kScoreRegs / 2];
#pragma unroll
        for (int j = 0; j < kScoreRegs / 4; ++j) {
          const dev::U32x2 v = dev::ld_shared(
              reinterpret_cast<const dev::U32x2*>(shared.main.p + 256 * j + 2 * wg_tid));
          p_frag[2 * j] = v.x;
          p_frag[2 * j + 1] = v.y;
        }
        // O = factor * O + P x V for output columns 256..511.
        const uint32_t smem_k = smem_k0 + uint32_t(n_block % 2) * kTileBytes;
        detail::value_product<Kernel_traits>(acc_o, factor, p_frag,
                                             smem_k + 4 * Kernel_traits::kSubTileBytes);
      }
      dev::named_barrier_sync(8, kThreads);  // final statistics of warpgroup 0
      // Warpgroup 0 no longer reads the tiles; it reads the flag after barrier 0.
      dev::st_shared(shared.epilogue.bad_page + wg_tid, int(bad_page));
      const dev::U32x2 mx =
          dev::ld_shared(reinterpret_cast<const dev::U32x2*>(shared.epilogue.row_max + 2 * wg_tid));
      const dev::U32x2 sm =
          dev::ld_shared(reinterpret_cast<const dev::U32x2*>(shared.epilogue.row_sum + 2 * wg_tid));
      row_max[0] = dev::bit_cast<float>(mx.x);
      row_max[1] = dev::bit_cast<float>(mx.y);
      row_sum[0] = dev::bit_cast<float>(sm.x);
      row_sum[1] = dev::bit_cast<float>(sm.y);
    }

    // ------------------------------------------------------------------ results
    float lse[2];
    detail::finalise_rows(acc_o, row_max, row_sum, lse);
    const bool writes_lse = wg == 0 && wg_tid % 4 == 0;

    // Direct results go to the output and log-sum-exp; a piece of a longer
    // sequence goes to its slot of the partial buffers.
    const bool partial = item.partial;
    const int64_t slot_head =
        (partial ? int64_t(item.split_slot) : int64_t(batch_idx)) * params.num_heads + bidh;
    char* const staging = reinterpret_cast<char*>(&shared.epilogue.staging);
    dev::named_barrier_sync(0, kThreads);  // tiles and statistics no longer read
    if (!item.valid || dev::ld_shared(shared.epilogue.bad_page + wg_tid) != 0)
      detail::flag_rows(acc_o, lse);
    if (partial) {
      detail::stage_output<Kernel_traits, true>(staging, acc_o, wg, wg_tid);
    } else {
      detail::stage_output<Kernel_traits, false>(staging, acc_o, wg, wg_tid);
    }
    dev::named_barrier_sync(0, kThreads);
    if (wg == 0 && item.writes) {
      if (partial) {
        float* dst =
            reinterpret_cast<float*>(params.o_accum_ptr) + slot_head * params.seqlen_q * params.d_v;
        detail::store_staged_tile<Kernel_traits, true>(staging, dst, params.d_v, m_block,
                                                       params.seqlen_q, wg_tid);
      } else {
        Element* dst = reinterpret_cast<Element*>(params.o_ptr) +
                       int64_t(batch_idx) * params.o_batch_stride +
                       int64_t(bidh) * params.o_head_stride;
        detail::store_staged_tile<Kernel_traits, false>(staging, dst, params.o_row_stride, m_block,
                                                        params.seqlen_q, wg_tid);
      }
      if (writes_lse) {
        float* lse_base =
            reinterpret_cast<float*>(partial ? params.lse_accum_ptr : params.lse_ptr) +
            slot_head * params.seqlen_q;
#pragma unroll
        for (int half = 0; half < 2; ++half) {
          const int q_row = m_block * kBlockM + row_in_block[half];
          if (q_row < params.seqlen_q) dev::st_global(lse_base + q_row, lse[half]);
        }
      }
    }
  }
}

// Merges the partial results of the query row (b, h, q) of a sequence cut
// into two or more splits: weights exp(lse_s - lse) per split, one warp for
// the statistics, 128 threads for the 512 output columns.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
KAVRO_GLOBAL void KAVRO_LAUNCH_BOUNDS(128, 8)
    kavro_fwd_splitkv_mla_combine_kernel(const Kavro_fwd_mla_params params) {
  constexpr int kThreads = 128;
  constexpr int kLsePerLane = kMaxSplits / 32;
  static_assert(kMaxSplits % 32 == 0 && kLsePerLane >= 1 && kLsePerLane <= 5, "32 to 160 splits");
  static_assert(kHeadDimV == 4 * kThreads, "four output columns per thread");
  static_assert(std::is_same_v<ElementAccum, float>, "float32 partial results");
  KAVRO_STATIC_SHARED(ElementAccum, split_scales, kMaxSplits);

  const int tidx = dev::thread_idx();
  const int rows_per_seq = params.seqlen_q * params.num_heads;
  const int block = dev::block_idx_x();
  const int batch_idx = block / rows_per_seq;
  const int r = block - batch_idx * rows_per_seq;
  const int head = r / params.seqlen_q;
  const int q_row = r - head * params.seqlen_q;

  const int first_split_row = dev::ld_global(params.num_splits_ptr + batch_idx);
  const int split_end = dev::ld_global(params.num_splits_ptr + batch_idx + 1);
  const int64_t num_pieces = int64_t(split_end) - first_split_row;
  // The split kernel wrote the rows of a single-piece sequence itself.
  if (num_pieces == 1) return;
  Element* out = reinterpret_cast<Element*>(params.o_ptr) +
                 index_t(batch_idx) * params.o_batch_stride + index_t(q_row) * params.o_row_stride +
                 index_t(head) * params.o_head_stride + 4 * tidx;
  // Split counts that place the pieces outside the partial buffers, or more
  // pieces than this variant merges: the row is flagged.
  if (first_split_row < 0 || num_pieces < 1 || num_pieces > kMaxSplits ||
      split_end > params.batch_size + params.num_partitions) {
    if (tidx == 0)
      dev::st_global(reinterpret_cast<float*>(params.lse_ptr) + block, detail::nan_flag());
    dev::st_global(reinterpret_cast<dev::U32x2*>(out),
                   dev::U32x2{dev::pack2<Element>(detail::nan_flag(), detail::nan_flag()),
                              dev::pack2<Element>(detail::nan_flag(), detail::nan_flag())});
    return;
  }
  const int actual_num_splits = int(num_pieces);

  const ElementAccum* lse_accum = reinterpret_cast<const ElementAccum*>(params.lse_accum_ptr);
  if (tidx < 32) {
    float lse_vals[kLsePerLane];
    float max_lse = -detail::kInfinity;
#pragma unroll
    for (int k = 0; k < kLsePerLane; ++k) {
      const int s = tidx + 32 * k;
      lse_vals[k] =
          s < actual_num_splits
              ? dev::ld_global(lse_accum + (index_t(first_split_row) + s) * rows_per_seq + r)
              : -detail::kInfinity;
      max_lse = dev::fmax_(max_lse, lse_vals[k]);
    }
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2)
      max_lse = dev::fmax_(max_lse, dev::shfl_xor(max_lse, offset));
    if (max_lse == -detail::kInfinity) max_lse = 0.f;
    float sum_lse = 0.f;
#pragma unroll
    for (int k = 0; k < kLsePerLane; ++k) sum_lse += dev::exp_accurate(lse_vals[k] - max_lse);
#pragma unroll
    for (int offset = 16; offset >= 1; offset /= 2) sum_lse += dev::shfl_xor(sum_lse, offset);
    // No piece saw a key: -inf and a zero row, as on the direct path. A NaN
    // (a flagged piece) reaches the log-sum-exp and, through the weights,
    // every output element.
    const bool empty = sum_lse == 0.f;
    const float combined_lse = empty ? -detail::kInfinity : dev::log_accurate(sum_lse) + max_lse;
    if (tidx == 0) dev::st_global(reinterpret_cast<float*>(params.lse_ptr) + block, combined_lse);
#pragma unroll
    for (int k = 0; k < kLsePerLane; ++k) {
      const int s = tidx + 32 * k;
      if (s < actual_num_splits)
        dev::st_shared(split_scales + s,
                       empty ? 0.f : dev::exp_accurate(lse_vals[k] - combined_lse));
    }
  }
  dev::sync_threads();

  const ElementAccum* o_accum = reinterpret_cast<const ElementAccum*>(params.o_accum_ptr) +
                                (index_t(first_split_row) * rows_per_seq + r) * kHeadDimV +
                                4 * tidx;
  const index_t split_stride = index_t(rows_per_seq) * kHeadDimV;
  // Loads in flight per thread: kSplitsInFlight splits of the row at once,
  // 128 x 16 bytes each (16 KiB per block, 128 KiB per SM at eight blocks of
  // 60 registers, which the many rows that exit early need). The last pass is
  // guarded per split, so a row of n splits takes ceil(n / kSplitsInFlight)
  // memory round trips.
  constexpr int kSplitsInFlight = 8;
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  const ElementAccum* src = o_accum;
#pragma unroll 1
  for (int s = 0; s < actual_num_splits; s += kSplitsInFlight) {
    dev::F32x4 v[kSplitsInFlight];
    // One running address: the loads leave no per-split address live.
#pragma unroll
    for (int u = 0; u < kSplitsInFlight; ++u) {
      if (s + u < actual_num_splits)
        v[u] = dev::ld_global(reinterpret_cast<const dev::F32x4*>(src));
      src += split_stride;
    }
    // Accumulated in split order, as a serial pass would.
#pragma unroll
    for (int u = 0; u < kSplitsInFlight; ++u) {
      if (s + u < actual_num_splits) {
        const float scale = dev::ld_shared(split_scales + s + u);
        acc[0] = dev::fma_rn(scale, v[u].x, acc[0]);
        acc[1] = dev::fma_rn(scale, v[u].y, acc[1]);
        acc[2] = dev::fma_rn(scale, v[u].z, acc[2]);
        acc[3] = dev::fma_rn(scale, v[u].w, acc[3]);
      }
    }
  }

  dev::st_global(
      reinterpret_cast<dev::U32x2*>(out),
      dev::U32x2{dev::pack2<Element>(acc[0], acc[1]), dev::pack2<Element>(acc[2], acc[3])});
}

}  // namespace kavro

template <typename Element>
constexpr const char* kavro_element_name() {
  return std::is_same_v<Element, cutlass::bfloat16_t> ? "cutlass::bfloat16_t" : "cutlass::half_t";
}

template <typename Element, int kMaxSplits>
void run_kavro_combine_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream, unsigned grid) {
  static const std::string name = std::string("kavro::kavro_fwd_splitkv_mla_combine_kernel<") +
                                  kavro_element_name<Element>() + ", float, long, 512, " +
                                  std::to_string(kMaxSplits) + ">";
  kavro::dev::launch(
      kavro::kavro_fwd_splitkv_mla_combine_kernel<Element, float, long, 512, kMaxSplits>,
      name.c_str(), {grid, 1, 1}, {128, 1, 1}, 0, stream, params);
}

template <typename Kernel_traits, typename SharedStorage>
void run_kavro_splitkv_fwd_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  using Element = typename Kernel_traits::Element;
  KAVRO_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal
                    ? &kavro::kavro_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                    : &kavro::kavro_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  static const std::string name_causal = std::string("kavro::kavro_fwd_splitkv_mla_kernel<") +
                                         kavro_element_name<Element>() + ", true>";
  static const std::string name_plain = std::string("kavro::kavro_fwd_splitkv_mla_kernel<") +
                                        kavro_element_name<Element>() + ", false>";
  constexpr int smem_size = int(sizeof(SharedStorage));
  kavro::dev::set_max_dynamic_smem(kernel, smem_size);
  KAVRO_CHECK_CUDA_LAST_ERROR();
  kavro::dev::launch(
      kernel, params.is_causal ? name_causal.c_str() : name_plain.c_str(),
      {unsigned(num_m_block), unsigned(params.num_heads), unsigned(params.num_partitions)},
      {unsigned(Kernel_traits::kNThreads), 1, 1}, smem_size, stream, params);
  KAVRO_CHECK_CUDA_LAST_ERROR();

  const unsigned combine_grid = unsigned(params.batch_size * params.num_heads * params.seqlen_q);
  if (params.num_partitions <= 32) {
    run_kavro_combine_mla<Element, 32>(params, stream, combine_grid);
  } else if (params.num_partitions <= 64) {
    run_kavro_combine_mla<Element, 64>(params, stream, combine_grid);
  } else if (params.num_partitions <= 96) {
    run_kavro_combine_mla<Element, 96>(params, stream, combine_grid);
  } else if (params.num_partitions <= 128) {
    run_kavro_combine_mla<Element, 128>(params, stream, combine_grid);
  } else if (params.num_partitions <= 160) {
    run_kavro_combine_mla<Element, 160>(params, stream, combine_grid);
  } else {
    KAVRO_HOST_ASSERT(false);
  }
  KAVRO_CHECK_CUDA_LAST_ERROR();
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  static_assert(Headdim == 576, "query/key head size 576");
  KAVRO_HOST_ASSERT(params.d_v == 512);
  KAVRO_HOST_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Kavro_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512>;
  run_kavro_splitkv_fwd_mla<Kernel_traits, kavro::SharedStorageMLA<Kernel_traits>>(params, stream);
}
