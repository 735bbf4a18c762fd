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
//
// Reading order: traits (tile layouts), shared storage (who writes and reads
// each region), the synchronisation protocol (named barriers and the
// warpgroup hand-off), then one piece per role: loading a work item's tiles,
// scoring a key block (mask and online softmax), the value product, writing
// results; the kernel itself only dispatches the roles and passes barriers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <cute/atom/mma_atom.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_params.h"

// Messages name this unit by its logical path; line numbers stay real.
#line 33 "kavro_mla/kavro_fwd_mla_kernel"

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

  // ---------------------------------------------------------------- shared tiles
  // Query and key tiles are K-major with the 128-byte swizzle, tiled from the
  // GMMA atom of 8 rows x 64 elements (1024 bytes) down the rows first, then
  // across the columns: a sub-tile of 64 rows x 64 columns every 8192 bytes.
  using SmemLayoutAtom = cute::GMMA::Layout_K_SW128_Atom<Element>;  // (8, 64)
  using SmemLayoutQ = decltype(cute::tile_to_shape(
      SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDim>>{}));  // (64, 576)
  using SmemLayoutK = decltype(cute::tile_to_shape(
      SmemLayoutAtom{}, cute::Shape<cute::Int<kBlockN>, cute::Int<kHeadDim>>{}));     // (64, 576)
  static constexpr int kAtomRows = decltype(cute::size<0>(SmemLayoutAtom{}))::value;  // 8
  static constexpr int kAtomCols = decltype(cute::size<1>(SmemLayoutAtom{}))::value;  // 64

  // Byte offset of element (row, col) of a tile with `row` a multiple of
  // kAtomRows: the swizzle permutes chunks within an atom's rows only, so at
  // such positions (sub-tile and k-step starts) it is the identity.
  template <class TileLayout>
  static constexpr int atom_row_offset_bytes(int row, int col) {
    return int(TileLayout{}.layout_b()(row, col)) * int(sizeof(Element));
  }
  static constexpr int kQTileBytes =
      int(cute::cosize_v<decltype(SmemLayoutQ{}.layout_b())>) * int(sizeof(Element));  // 73728
  static constexpr int kKTileBytes =
      int(cute::cosize_v<decltype(SmemLayoutK{}.layout_b())>) * int(sizeof(Element));  // 73728
  // Next 64 columns of a tile: the leading byte offset of the MN-major value operand.
  static constexpr int kSubTileBytes = atom_row_offset_bytes<SmemLayoutK>(0, kAtomCols);  // 8192

  // Loader copies are 16-byte chunks; a 16 x 8 thread layout over (rows,
  // chunks) of a tile: thread t copies chunks t % 8 + 8 j of rows t / 8 + 16 g,
  // so 8 consecutive threads move 128 contiguous bytes of one row.
  static constexpr int kChunkElems = 16 / int(sizeof(Element));  // 8
  static constexpr int kChunksPerRow = kHeadDim / kChunkElems;   // 72
  using LoaderThreads = cute::Layout<cute::Shape<cute::_16, cute::_8>,
                                     cute::Stride<cute::_8, cute::_1>>;  // (16, 8) -> thread

  // ---------------------------------------------------------------- products
  static constexpr int kScoreSteps = kHeadDim / 16;  // k-steps of S = Q x K^T
  static constexpr int kValueSteps = kBlockN / 16;   // k-steps of O += P x V
  static constexpr int kScoreRegs = kBlockM * kBlockN / kWarpgroupThreads;             // 32
  static constexpr int kOutputRegs = kBlockM * kColsPerWarpgroup / kWarpgroupThreads;  // 128

  static constexpr bool kIsBf16 = std::is_same_v<Element, cutlass::bfloat16_t>;
  using GmmaK = cute::SM90::GMMA::Major;
  // CuTe's atoms name the products' fragment layouts (partition_C); the
  // emulated build issues through sim::gmma twins of the same shapes.
  using CuteMmaScores =
      std::conditional_t<kIsBf16, cute::SM90::GMMA::MMA_64x64x16_F32BF16BF16_SS<GmmaK::K, GmmaK::K>,
                         cute::SM90::GMMA::MMA_64x64x16_F32F16F16_SS<GmmaK::K, GmmaK::K>>;
  using CuteMmaOutput =
      std::conditional_t<kIsBf16,
                         cute::SM90::GMMA::MMA_64x256x16_F32BF16BF16_RS<GmmaK::K, GmmaK::MN>,
                         cute::SM90::GMMA::MMA_64x256x16_F32F16F16_RS<GmmaK::K, GmmaK::MN>>;
  using TiledMmaScores = decltype(cute::make_tiled_mma(CuteMmaScores{}));
  using TiledMmaOutput = decltype(cute::make_tiled_mma(CuteMmaOutput{}));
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

  // ---------------------------------------------------------------- output staging
  // The finished 64 x 512 output tile, row-major in elements of the staged
  // type (float32 on the partial path, Element on the direct path), rows
  // padded by 16 bytes so that the 8 rows a warp touches at once fall into
  // different banks on both sides while every address stays affine.
  template <bool kPartial>
  using StagedType = std::conditional_t<kPartial, float, Element>;
  template <bool kPartial>
  static constexpr int kStageRowBytes = kHeadDimV* int(sizeof(StagedType<kPartial>)) + 16;
  template <bool kPartial>
  using StagingLayout = cute::Layout<
      cute::Shape<cute::Int<kBlockM>, cute::Int<kHeadDimV>>,
      cute::Stride<cute::Int<kStageRowBytes<kPartial> / int(sizeof(StagedType<kPartial>))>,
                   cute::_1>>;  // (64, 512) -> staged element
  static constexpr int kStagingBytes = kBlockM * kStageRowBytes<true>;

  static_assert(std::is_same_v<Element, cutlass::bfloat16_t> ||
                    std::is_same_v<Element, cutlass::half_t>,
                "16-bit element types only");
  static_assert(kBlockM == 64 && kBlockN == 64, "one 64-row MMA tile of queries and of keys");
  static_assert(kNWarps == 8, "two warpgroups");
  static_assert(kHeadDim % kAtomCols == 0, "whole swizzle sub-tiles");
  static_assert(kHeadDimV == 512 && kColsPerWarpgroup == 256,
                "each warpgroup owns 256 output columns");
  static_assert(kScoreRegs == 32 && kOutputRegs == 128,
                "accumulator fragments of m64n64 and m64n256");
  static_assert(kQTileBytes == kBlockM * kHeadDim * int(sizeof(Element)) &&
                    kKTileBytes == kBlockN * kHeadDim * int(sizeof(Element)),
                "dense tiles");
  static_assert(decltype(cute::size(LoaderThreads{}))::value == kWarpgroupThreads &&
                    kBlockM % 16 == 0 && kBlockN % 16 == 0,
                "one warpgroup loads whole 16-row passes");
  static_assert(16 % kAtomRows == 0 && 8 * kChunkElems == kAtomCols,
                "a loader pass steps by whole swizzle atoms");
};

namespace kavro {

// ---------------------------------------------------------------- shared storage
// Every region with its writer and reader (W0 = score warpgroup, W1 = loader
// warpgroup) and the barrier that publishes it (see Barrier below).
template <typename Kernel_traits>
struct alignas(1024) SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kHeadDim = Kernel_traits::kHeadDim;

  // While key blocks are processed.
  struct Main {
    // SmemLayoutQ. Written by W1's copies, read by W0's score product (kBlock).
    Element q[kBlockM * kHeadDim];
    // SmemLayoutK, key block n in k[n % 2]. Written by W1's copies, read by
    // W0's score product and both value products (kBlock).
    Element k[2][kBlockN * kHeadDim];
    // Probabilities in fragment order (Handoff::ProbSlots). Written by W0,
    // read by W1 (kProbs).
    uint32_t p[kBlockM * kBlockN / 2];
    // Rescale factors of the two rows of thread t of W0 at 2 t. Written by W0,
    // read by W1 (kProbs).
    float rescale[2 * 128];
  };
  // After the last key block of a work item.
  struct Epilogue {
    // Row maxima and partial row sums of thread t of W0 at 2 t. Written by W0,
    // read by W1 (kRowStats).
    float row_max[2 * 128];
    float row_sum[2 * 128];
    // StagingLayout<partial>. Written and read by both warpgroups (kBlock).
    char staging[Kernel_traits::kStagingBytes];
    // Loader thread t met a page outside the cache in this work item (all
    // loader threads read the same pages; one slot each keeps the stores free
    // of divergence). Written by W1 after kRowStats (W0 no longer reads the
    // tiles), read by both warpgroups after kBlock (Split_sync::staging_free).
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
  static_assert(offsetof(typename S::Main, k) == Kernel_traits::kQTileBytes &&
                    sizeof(std::declval<typename S::Main&>().k[0]) == Kernel_traits::kKTileBytes &&
                    offsetof(typename S::Main, k) == 73728 &&
                    offsetof(typename S::Main, p) == 221184 &&
                    offsetof(typename S::Main, rescale) == 229376,
                "query tile, two key tiles, probability tile, rescale slots");
  static_assert(offsetof(typename S::Epilogue, row_sum) == 1024 &&
                    offsetof(typename S::Epilogue, staging) == 2048,
                "row-max slots, row-sum slots, output staging");
  static constexpr bool value = true;
};

constexpr float kInfinity = __builtin_huge_valf();
constexpr float kLn2 = 0.6931472f;

// ---------------------------------------------------------------- synchronisation protocol
// The split kernel's named barriers; each counts all 256 threads.
enum class Barrier : int {
  // bar.sync by both warpgroups.
  //  - Once per key block n: the loader's copies of block n (and, on the
  //    first, the query tile) have landed and are visible to the async proxy;
  //    key tile (n - 1) % 2, the probability tile and the rescale slots are no
  //    longer read, so the loader may refill the one and W0 rewrite the others.
  //  - Before every work item but the first: the previous item's staging has
  //    been read out, the tiles may be refilled.
  //  - Before the output staging (tiles and row statistics no longer read)
  //    and after it (the staged tile is complete).
  kBlock = 0,
  // bar.arrive by the score warpgroup, bar.sync by the loader warpgroup: the
  // probabilities and rescale factors of the current key block are stored.
  kProbs = 7,
  // bar.arrive by the score warpgroup, bar.sync by the loader warpgroup: the
  // final row maxima and partial row sums are stored.
  kRowStats = 8,
};

// Every barrier passage of the kernel, named by what it publishes. Barrier
// kBlock is passed as bar.sync 0, 256 by both warpgroups from their own code
// paths (each warp is uniform, which is all bar.sync requires).
template <typename Kernel_traits>
struct Split_sync {
  static constexpr int kThreads = Kernel_traits::kNThreads;
  // Both warpgroups.
  static KAVRO_DEVICE void key_block_ready(KAVRO_PLACE0) { sync(Barrier::kBlock KAVRO_PASS_PLACE); }
  static KAVRO_DEVICE void previous_item_written(KAVRO_PLACE0) {
    sync(Barrier::kBlock KAVRO_PASS_PLACE);
  }
  static KAVRO_DEVICE void staging_free(KAVRO_PLACE0) { sync(Barrier::kBlock KAVRO_PASS_PLACE); }
  static KAVRO_DEVICE void staging_complete(KAVRO_PLACE0) {
    sync(Barrier::kBlock KAVRO_PASS_PLACE);
  }
  // Score warpgroup (producer) and loader warpgroup (consumer).
  static KAVRO_DEVICE void probs_stored(KAVRO_PLACE0) { arrive(Barrier::kProbs KAVRO_PASS_PLACE); }
  static KAVRO_DEVICE void wait_probs(KAVRO_PLACE0) { sync(Barrier::kProbs KAVRO_PASS_PLACE); }
  static KAVRO_DEVICE void row_stats_stored(KAVRO_PLACE0) {
    arrive(Barrier::kRowStats KAVRO_PASS_PLACE);
  }
  static KAVRO_DEVICE void wait_row_stats(KAVRO_PLACE0) {
    sync(Barrier::kRowStats KAVRO_PASS_PLACE);
  }

 private:
  static KAVRO_DEVICE void sync(Barrier b KAVRO_PLACE) {
    dev::named_barrier_sync(int(b), kThreads KAVRO_PASS_PLACE);
  }
  static KAVRO_DEVICE void arrive(Barrier b KAVRO_PLACE) {
    dev::named_barrier_arrive(int(b), kThreads KAVRO_PASS_PLACE);
  }
};

// ---------------------------------------------------------------- fragments
// Register i of an m64nN accumulator fragment is (column pair, row half,
// 8-column group) of the shape ((2, 2, N / 8), 1, 1) that partition_C gives.
template <int kRegs>
KAVRO_HOST_DEVICE constexpr int row_half(int i) {
  return int(
      cute::get<1>(cute::idx2crd(i, cute::Shape<cute::_2, cute::_2, cute::Int<kRegs / 4>>{})));
}

// (row, column) in the product's tile of every register of thread wg_tid's
// accumulator fragment: partition_C of an identity tensor over the tile.
template <typename TiledMma, int kRows, int kCols>
KAVRO_DEVICE auto fragment_coords(int wg_tid) {
  auto coords = TiledMma{}.get_thread_slice(wg_tid).partition_C(
      cute::make_identity_tensor(cute::Shape<cute::Int<kRows>, cute::Int<kCols>>{}));
  static_assert(decltype(cute::size(coords))::value == kRows * kCols / 128 &&
                    std::is_same_v<decltype(cute::shape<0>(coords)),
                                   cute::Shape<cute::_2, cute::_2, cute::Int<kCols / 8>>>,
                "(column pair, row half, 8-column group) registers");
  return coords;
}

template <int kRegs>
KAVRO_DEVICE void rescale_rows(float (&acc)[kRegs], const float (&factor)[2]) {
#pragma unroll
  for (int i = 0; i < kRegs; ++i) acc[i] *= factor[row_half<kRegs>(i)];
}

// ---------------------------------------------------------------- warpgroup hand-off
// What the score warpgroup hands to the loader warpgroup through shared
// memory. Thread t of either warpgroup owns the same fragment rows, so thread
// t of W1 reads exactly what thread t of W0 stored.
template <typename Kernel_traits>
struct Handoff {
  using Main = typename SharedStorageMLA<Kernel_traits>::Main;
  using Epilogue = typename SharedStorageMLA<Kernel_traits>::Epilogue;
  static constexpr int kProbRegs = Kernel_traits::kScoreRegs / 2;  // 16 packed pairs
  static constexpr int kThreads = Kernel_traits::kWarpgroupThreads;
  // The probability tile in fragment order, in 32-bit words: word w of slot
  // j (pairs 2 j + w) of thread t at 256 j + 2 t + w, so slot j of the
  // warpgroup is 1024 contiguous bytes.
  using ProbSlots =
      cute::Layout<cute::Shape<cute::_2, cute::Int<kThreads>, cute::Int<kProbRegs / 2>>,
                   cute::Stride<cute::_1, cute::_2, cute::Int<2 * kThreads>>>;  // (w, t, j)
  static_assert(decltype(cute::cosize(ProbSlots{}))::value ==
                    Kernel_traits::kBlockM * Kernel_traits::kBlockN / 2,
                "the probability tile holds 64 x 64 elements");

  // Per key block, published by Barrier::kProbs.
  static KAVRO_DEVICE void store_probs(Main& smem, int t, const uint32_t (&p_frag)[kProbRegs],
                                       const float (&factor)[2]) {
    store2(smem.rescale + 2 * t, factor);
#pragma unroll
    for (int j = 0; j < kProbRegs / 2; ++j) {
      dev::st_shared(reinterpret_cast<dev::U32x2*>(smem.p + ProbSlots{}(0, t, j)),
                     dev::U32x2{p_frag[2 * j], p_frag[2 * j + 1]});
    }
  }
  static KAVRO_DEVICE void load_probs(const Main& smem, int t, uint32_t (&p_frag)[kProbRegs],
                                      float (&factor)[2]) {
    load2(smem.rescale + 2 * t, factor);
#pragma unroll
    for (int j = 0; j < kProbRegs / 2; ++j) {
      const dev::U32x2 v =
          dev::ld_shared(reinterpret_cast<const dev::U32x2*>(smem.p + ProbSlots{}(0, t, j)));
      p_frag[2 * j] = v.x;
      p_frag[2 * j + 1] = v.y;
    }
  }

  // After the last key block, published by Barrier::kRowStats.
  static KAVRO_DEVICE void store_row_stats(Epilogue& smem, int t, const float (&row_max)[2],
                                           const float (&row_sum)[2]) {
    store2(smem.row_max + 2 * t, row_max);
    store2(smem.row_sum + 2 * t, row_sum);
  }
  static KAVRO_DEVICE void load_row_stats(const Epilogue& smem, int t, float (&row_max)[2],
                                          float (&row_sum)[2]) {
    load2(smem.row_max + 2 * t, row_max);
    load2(smem.row_sum + 2 * t, row_sum);
  }

  // The other way, loader to both warpgroups: whether the work item met a
  // page outside the cache. Stored after Barrier::kRowStats, loaded after
  // the next Barrier::kBlock (Split_sync::staging_free).
  static KAVRO_DEVICE void store_bad_page(Epilogue& smem, int t, int bad) {
    dev::st_shared(smem.bad_page + t, bad);
  }
  static KAVRO_DEVICE bool load_bad_page(const Epilogue& smem, int t) {
    return dev::ld_shared(smem.bad_page + t) != 0;
  }

 private:
  static KAVRO_DEVICE void store2(float* dst, const float (&v)[2]) {
    dev::st_shared(reinterpret_cast<dev::U32x2*>(dst),
                   dev::U32x2{dev::bit_cast<uint32_t>(v[0]), dev::bit_cast<uint32_t>(v[1])});
  }
  static KAVRO_DEVICE void load2(const float* src, float (&v)[2]) {
    const dev::U32x2 u = dev::ld_shared(reinterpret_cast<const dev::U32x2*>(src));
    v[0] = dev::bit_cast<float>(u.x);
    v[1] = dev::bit_cast<float>(u.y);
  }
};

// ---------------------------------------------------------------- work items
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

KAVRO_DEVICE const Plan_row* plan_row_ptr(const Kavro_fwd_mla_params& params, int p) {
  return reinterpret_cast<const Plan_row*>(params.tile_scheduler_metadata_ptr) + p;
}

// Slots 0 to 3 as one 16-byte load; first_split only when asked for (-1
// otherwise); the reserved slots are not read.
KAVRO_DEVICE Plan_row load_plan_row(const Kavro_fwd_mla_params& params, int p,
                                    bool with_split = false) {
  const Plan_row* row = plan_row_ptr(params, p);
  const dev::I32x4 v = dev::ld_global(reinterpret_cast<const dev::I32x4*>(row));
  Plan_row plan{};
  plan.first_seq = v.x;
  plan.first_pos = v.y;
  plan.last_seq = v.z;
  plan.last_pos_end = v.w;
  plan.first_split = with_split ? dev::ld_global(&row->first_split) : -1;
  return plan;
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
      row.first_seq == row.last_seq ? dev::ld_global(&plan_row_ptr(params, p)->first_split) : 0;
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

// The sequences a block walks: the plan row's own, preceded by those the plan
// leaves uncovered since the previous row with work and, in the last row,
// followed by those after it; uncovered sequences are only flagged. A row
// that names sequences outside the batch covers nothing of its own; it flags
// the sequences between the previous row and the next one.
struct Block_plan {
  Plan_row row;
  Plan_cursor from;  // where the rows before this one leave the walk
  bool row_ok;       // the row names sequences inside the batch
  bool own_items;    // the row has work of its own
  bool last_row;
  int item_lo, item_hi;  // sequences walked; none when item_lo > item_hi
};

KAVRO_DEVICE Block_plan make_block_plan(const Kavro_fwd_mla_params& params, int partition_idx) {
  Block_plan bp{};
  bp.item_lo = 1;
  bp.item_hi = 0;  // nothing to walk unless set below
  bp.row = load_plan_row(params, partition_idx);
  const bool has_work = row_has_work(bp.row, params.batch_size);
  if (has_work)
    bp.row.first_split = dev::ld_global(&plan_row_ptr(params, partition_idx)->first_split);
  bp.last_row = partition_idx == params.num_partitions - 1;
  bp.from = {0, 0, 0};
  if (partition_idx > 0) {
    const Plan_row prev = load_plan_row(params, partition_idx - 1);
    if (row_has_work(prev, params.batch_size)) {
      bp.from = cursor_after(params, prev, partition_idx - 1);
    } else if (has_work) {
      bp.from = cursor_after_rows(params, partition_idx - 2);
    } else {
      return bp;  // an empty row after an empty row
    }
  }
  // An empty row before a row with work: that row takes over the walk.
  if (!has_work && !bp.last_row &&
      row_has_work(load_plan_row(params, partition_idx + 1), params.batch_size))
    return bp;
  bp.row_ok = bp.row.first_seq >= 0 && bp.row.last_seq < params.batch_size;
  bp.own_items = has_work && bp.row_ok;
  const int own_lo = bp.own_items ? bp.row.first_seq : params.batch_size;
  int own_hi = bp.own_items ? bp.row.last_seq : params.batch_size - 1;
  if (has_work && !bp.row_ok && !bp.last_row) {
    const Plan_row next = load_plan_row(params, partition_idx + 1);
    own_hi = row_has_work(next, params.batch_size) && next.first_seq >= 0 ? next.first_seq - 1
                                                                          : params.batch_size - 1;
  }
  bp.item_lo = bp.from.seq >= 0 && bp.from.seq < own_lo ? bp.from.seq : own_lo;
  bp.item_hi = bp.last_row ? params.batch_size - 1 : own_hi;
  return bp;
}

// What the block does for one sequence of its walk.
struct Work_item {
  int batch_idx;
  int seqlen_k;
  int block_begin, block_end;  // key blocks processed, [block_begin, block_end)
  bool valid;                  // false: nothing is read, the rows are flagged NaN
  bool partial;                // the result goes to partial-buffer slot split_slot
  bool writes;  // false: the split counts place the result nowhere (the combine kernel flags it)
  int split_slot;
};

// Work item of sequence b. With in_row, b is one of the sequences of the plan
// row; otherwise the plan leaves b uncovered (between the end `from` of the
// previous row and this row, or after the last row) and the item only flags
// it. A valid piece k of the sequence's n pieces (split counts) starts at 0
// when k = 0 and at a block boundary after 0 otherwise, ends at the length
// when k = n - 1 and at a block boundary before it otherwise (where its row
// stops and a later row goes on), and the row's first piece continues the
// previous row exactly.
template <typename Kernel_traits>
KAVRO_DEVICE Work_item make_work_item(const Kavro_fwd_mla_params& params, const Block_plan& bp,
                                      int b) {
  constexpr int kBlockN = Kernel_traits::kBlockN;
  const Plan_row& row = bp.row;
  const Plan_cursor& from = bp.from;
  const bool in_row = bp.own_items && b >= row.first_seq && b <= row.last_seq;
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
                                              : is_last && !bp.last_row && end > start &&
                                                    end < seqlen_k && end % kBlockN == 0;
  const bool chain_ok = !is_first || (from.seq == b ? start == from.pos && piece == from.split
                                                    : from.seq >= 0 && from.seq < b && piece == 0);
  const bool valid =
      in_row && bp.row_ok && splits_ok && length_ok && piece_ok && start_ok && end_ok && chain_ok;

  Work_item item;
  item.batch_idx = b;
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
KAVRO_DEVICE int checked_page(const int* block_table_row, int n, int num_blocks, int& bad) {
  const int page = dev::ld_global(block_table_row + n);
  const bool ok = uint32_t(page) < uint32_t(num_blocks);
  bad |= int(!ok);
  return ok ? page : 0;
}

// Flags a thread's rows of a work item: NaN output and log-sum-exp.
template <int kRegs>
KAVRO_DEVICE void flag_rows(float (&acc_o)[kRegs], float (&lse)[2]) {
#pragma unroll
  for (int i = 0; i < kRegs; ++i) acc_o[i] = nan_flag();
  lse[0] = lse[1] = nan_flag();
}

// ---------------------------------------------------------------- loading a work item's tiles
// Warpgroup 1: the query tile and the key blocks of a work item, from the
// highest block down, with 16-byte async copies through the block table.
template <typename Kernel_traits>
struct Tile_loader {
  using Element = typename Kernel_traits::Element;
  using SmemLayoutK = typename Kernel_traits::SmemLayoutK;
  using Threads = typename Kernel_traits::LoaderThreads;
  static constexpr int kRowsPerPass = decltype(cute::size<0>(Threads{}))::value;     // 16
  static constexpr int kChunksPerPass = decltype(cute::size<1>(Threads{}))::value;   // 8
  static constexpr int kPasses = Kernel_traits::kBlockN / kRowsPerPass;              // 4
  static constexpr int kChunkSteps = Kernel_traits::kChunksPerRow / kChunksPerPass;  // 9
  static_assert(std::is_same_v<typename Kernel_traits::SmemLayoutQ, SmemLayoutK>,
                "query and key tiles share one layout and one partition");

  const Kavro_fwd_mla_params& params;
  int wg_tid;
  int next_page = 0;  // cache page of the next key block to copy
  // 1: a page of the work item lies outside the cache (page 0 read instead).
  // An int, not a bool: the flag's code then does not depend on the host
  // compiler's char signedness (x86 and AArch64 builds give the same SASS).
  int bad_page = 0;

  KAVRO_DEVICE Tile_loader(const Kavro_fwd_mla_params& params_, int wg_tid_)
      : params(params_), wg_tid(wg_tid_) {}

  // (row, chunk) of the thread's copies in a tile: the 16 x 8 thread layout
  // over the tile's (rows, chunks).
  KAVRO_DEVICE auto coords() const {
    const auto c = cute::local_partition(
        cute::make_identity_tensor(cute::Shape<cute::Int<Kernel_traits::kBlockN>,
                                               cute::Int<Kernel_traits::kChunksPerRow>>{}),
        Threads{}, wg_tid);  // (4, 9) -> (row, chunk)
    static_assert(decltype(cute::size<0>(c))::value == kPasses &&
                      decltype(cute::size<1>(c))::value == kChunkSteps,
                  "4 row passes x 9 chunk steps per thread");
    return c;
  }
  KAVRO_DEVICE int row0() const { return cute::get<0>(coords()(0, 0)); }
  KAVRO_DEVICE int chunk0() const { return cute::get<1>(coords()(0, 0)); }
  // Byte offset of the thread's first chunk in a tile.
  KAVRO_DEVICE int smem_offset() const {
    return int(cute::as_position_independent_swizzle_layout(SmemLayoutK{})(
               row0(), chunk0() * Kernel_traits::kChunkElems)) *
           int(sizeof(Element));
  }

  // Byte offset of the thread's copy (pass g, chunk step j) from its first:
  // whole swizzle atoms, so the same for every thread.
  static constexpr int step_bytes(int g, int j) {
    return Kernel_traits::template atom_row_offset_bytes<SmemLayoutK>(
        kRowsPerPass * g, Kernel_traits::kChunkElems * kChunksPerPass * j);
  }

  // Issues the thread's copies of one row of a pass: 9 chunks of 16 bytes.
  KAVRO_DEVICE static void copy_row(char* dst, const Element* src, int g) {
#pragma unroll
    for (int j = 0; j < kChunkSteps; ++j) {
      dev::cp_async_16(dst + step_bytes(g, j),
                       src + Kernel_traits::kChunkElems * kChunksPerPass * j);
    }
  }
  // Zeroes the positions copy_row would fill.
  KAVRO_DEVICE static void zero_row(char* dst, int g) {
#pragma unroll
    for (int j = 0; j < kChunkSteps; ++j) {
      dev::st_shared(reinterpret_cast<dev::U32x4*>(dst + step_bytes(g, j)), dev::U32x4{0, 0, 0, 0});
    }
  }

  // Copies key block rows (cache page `page`) into `tile`; with kGuard,
  // rows at or beyond `valid_rows` are zeroed instead.
  template <bool kGuard>
  KAVRO_DEVICE void load_key_block(char* tile, int page, int head_k, int valid_rows) const {
    const Element* src =
        reinterpret_cast<const Element*>(params.k_ptr) + int64_t(page) * params.k_batch_stride +
        int64_t(head_k) * params.k_head_stride + int64_t(row0()) * params.k_row_stride +
        Kernel_traits::kChunkElems * chunk0();
    char* dst = tile + smem_offset();
#pragma unroll
    for (int g = 0; g < kPasses; ++g) {
      const int row = row0() + kRowsPerPass * g;
      if (!kGuard || row < valid_rows) {
        copy_row(dst, src + int64_t(kRowsPerPass * g) * params.k_row_stride, g);
      } else {
        zero_row(dst, g);
      }
    }
  }

  // Start of a work item: the query tile (rows below seqlen_q, zeros past
  // them) and the highest key block (zero-filled past the sequence end) as one
  // group, then the page of the block below it.
  KAVRO_DEVICE void start_item(SharedStorageMLA<Kernel_traits>& shared, const int* block_table,
                               const Work_item& item, int m_block, int head, int head_k) {
    constexpr int kBlockN = Kernel_traits::kBlockN;
    if (item.block_end > item.block_begin) {
      const Element* q_base = reinterpret_cast<const Element*>(params.q_ptr) +
                              int64_t(item.batch_idx) * params.q_batch_stride +
                              int64_t(head) * params.q_head_stride;
      char* q_dst = reinterpret_cast<char*>(shared.main.q) + smem_offset();
#pragma unroll
      for (int g = 0; g < Kernel_traits::kBlockM / kRowsPerPass; ++g) {
        const int q_row = m_block * Kernel_traits::kBlockM + row0() + kRowsPerPass * g;
        if (q_row < params.seqlen_q) {
          copy_row(
              q_dst,
              q_base + int64_t(q_row) * params.q_row_stride + Kernel_traits::kChunkElems * chunk0(),
              g);
        } else {
          // Rows past the queries: zeros, not the previous item's staged
          // output (written by other threads, never fenced for wgmma).
          zero_row(q_dst, g);
        }
      }
      const int n_first = item.block_end - 1;
      const int page = checked_page(block_table, n_first, params.num_blocks, bad_page);
      load_key_block<true>(reinterpret_cast<char*>(shared.main.k[n_first % 2]), page, head_k,
                           item.seqlen_k - n_first * kBlockN);
      dev::cp_async_commit();
    }
    next_page = item.block_end - 2 >= item.block_begin
                    ? checked_page(block_table, item.block_end - 2, params.num_blocks, bad_page)
                    : 0;
  }

  // Before barrier kBlock of key block n: its copies have landed and are
  // visible to wgmma (async proxy).
  KAVRO_DEVICE static void wait_copies() {
    dev::cp_async_wait<0>();
    dev::fence_proxy_async_shared();
  }

  // After barrier kBlock of key block n: copies block n - 1 into the tile
  // that block n + 1 used, and looks up the page of block n - 2.
  KAVRO_DEVICE void prefetch(SharedStorageMLA<Kernel_traits>& shared, const int* block_table,
                             const Work_item& item, int n_block, int head_k) {
    if (n_block - 1 >= item.block_begin) {
      load_key_block<false>(reinterpret_cast<char*>(shared.main.k[(n_block - 1) % 2]), next_page,
                            head_k, Kernel_traits::kBlockN);
      dev::cp_async_commit();
      if (n_block - 2 >= item.block_begin)
        next_page = checked_page(block_table, n_block - 2, params.num_blocks, bad_page);
    }
  }
};

// ---------------------------------------------------------------- products
// K-major operand with the 128-byte swizzle, 16-bit elements: rows 128 bytes
// apart, groups of 8 rows 1024 bytes apart (stride byte offset), leading byte
// offset unused (1). Start address and offsets in 16-byte units. Agrees with
// cute::GMMA::make_gmma_desc<Major::K> on a k-step of SmemLayoutQ/SmemLayoutK
// (tests/sim/test_kernel_layouts.cpp).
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
// (leading byte offset), groups of 8 K rows 1024 bytes apart (stride byte
// offset). Agrees with make_gmma_desc<Major::MN> on the value view of SmemLayoutK.
KAVRO_DEVICE uint64_t desc_mn_major_sw128(uint32_t smem_addr, uint32_t sub_tile_bytes) {
  cute::GmmaDescriptor desc;
  desc.bitfield.start_address_ = static_cast<uint16_t>((smem_addr & 0x3FFFF) >> 4);
  desc.bitfield.leading_byte_offset_ = static_cast<uint16_t>(sub_tile_bytes >> 4);
  desc.bitfield.stride_byte_offset_ = 1024 >> 4;
  desc.bitfield.base_offset_ = 0;
  desc.bitfield.layout_type_ = static_cast<uint8_t>(cute::SM90::GMMA::LayoutType::B128);
  return desc.desc_;
}

// Byte offsets of the products' k-steps: score step ks starts at element
// (0, 16 ks) of the query and key tiles, value step kk at key row 16 kk.
template <typename Kernel_traits>
constexpr int score_step_bytes(int ks) {
  return Kernel_traits::template atom_row_offset_bytes<typename Kernel_traits::SmemLayoutK>(
      0, 16 * ks);
}
template <typename Kernel_traits>
constexpr int value_step_bytes(int kk) {
  return Kernel_traits::template atom_row_offset_bytes<typename Kernel_traits::SmemLayoutK>(16 * kk,
                                                                                            0);
}
// The value columns of warpgroup wg: columns 256 wg.. of the key tile.
template <typename Kernel_traits>
constexpr int value_cols_bytes(int wg) {
  return Kernel_traits::template atom_row_offset_bytes<typename Kernel_traits::SmemLayoutK>(
      0, Kernel_traits::kColsPerWarpgroup * wg);
}

// S = Q x K^T over the 576 columns (36 SS steps) into the thread's fragment.
template <typename Kernel_traits>
KAVRO_DEVICE void score_product(uint32_t smem_q, uint32_t smem_k,
                                float (&scores)[Kernel_traits::kScoreRegs]) {
  using MmaScores = typename Kernel_traits::MmaScores;
  static_assert(score_step_bytes<Kernel_traits>(4) == Kernel_traits::kSubTileBytes,
                "four k-steps per sub-tile");
  // Descriptors of step ks differ from those of step 0 in the start address only.
  const uint64_t desc_q = desc_k_major_sw128(smem_q);
  const uint64_t desc_k = desc_k_major_sw128(smem_k);
  dev::wgmma_fence();
#pragma unroll
  for (int ks = 0; ks < Kernel_traits::kScoreSteps; ++ks) {
    const uint32_t offset = uint32_t(score_step_bytes<Kernel_traits>(ks)) >> 4;
    dev::mma_ss<MmaScores>(desc_q + offset, desc_k + offset, scores,
                           ks == 0 ? dev::GmmaScaleOut::Zero : dev::GmmaScaleOut::One);
  }
  dev::wgmma_commit();
  dev::wgmma_wait<0>();
#pragma unroll
  for (int i = 0; i < Kernel_traits::kScoreRegs; ++i) dev::fence_operand(scores[i]);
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
    dev::mma_rs<MmaOutput>(p_frag, 4 * kk,
                           desc_mn_major_sw128(smem_v + value_step_bytes<Kernel_traits>(kk),
                                               Kernel_traits::kSubTileBytes),
                           acc_o, dev::GmmaScaleOut::One);
  }
  dev::wgmma_commit();
  dev::wgmma_wait<0>();
#pragma unroll
  for (int i = 0; i < Kernel_traits::kOutputRegs; ++i) dev::fence_operand(acc_o[i]);
}

// ---------------------------------------------------------------- scoring a key block
// Which scores of a key block a row may not see. Tail rule (non-causal):
// keys at or beyond the sequence end, which only the highest block of a
// range holds. Causal rule: regrouped row q sees keys up to
// (seqlen_k - 1) - (seqlen_q - 1 - q) / num_heads_per_head_k, which never
// lies beyond the sequence end, so it needs no tail rule beside it.
template <typename Kernel_traits, bool Is_causal>
struct Mask {
  static constexpr int kBlockM = Kernel_traits::kBlockM;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  int seqlen_k;
  int seqlen_q;
  int heads_per_position;  // num_heads_per_head_k: regrouped rows per query position
  int m_block;

  // Whether key block n holds a column some row of the tile may not see.
  KAVRO_DEVICE bool needed(int n_block, int block_end) const {
    if constexpr (Is_causal) {
      // The tile's first row has the lowest limit.
      const int min_limit = seqlen_k - 1 - (seqlen_q - 1 - m_block * kBlockM) / heads_per_position;
      return n_block * kBlockN + kBlockN - 1 > min_limit;
    } else {
      return n_block == block_end - 1 && (n_block + 1) * kBlockN > seqlen_k;
    }
  }

  // Sets the scores of columns beyond their row's last visible key to -inf.
  template <typename Coords>
  KAVRO_DEVICE void apply(float (&scores)[Kernel_traits::kScoreRegs], int n_block,
                          const Coords& coords) const {
#pragma unroll
    for (int i = 0; i < Kernel_traits::kScoreRegs; ++i) {
      const int col = cute::get<1>(coords(i));
      int limit;  // last visible column of the row in this block
      if constexpr (Is_causal) {
        const int q_row = m_block * kBlockM + cute::get<0>(coords(i));
        limit = (seqlen_k - 1 - n_block * kBlockN) - (seqlen_q - 1 - q_row) / heads_per_position;
      } else {
        limit = seqlen_k - n_block * kBlockN - 1;
      }
      if (col > limit) scores[i] = -kInfinity;
    }
  }
};

// Sum and maximum over the 4 threads of a row (lane distances 2 and 1).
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

// Running statistics of the thread's two fragment rows over a work item.
struct Online_softmax {
  // Of the scores scaled to the base-2 domain (score x softmax_scale_log2),
  // so that it is the maximum of the scaled scores whatever the sign of the
  // scale; -inf: no key seen yet.
  float row_max[2] = {-kInfinity, -kInfinity};
  float row_sum[2] = {0.f, 0.f};  // this thread's probabilities only

  // Turns the scaled (and masked: -inf) scores of one key block into
  // probabilities in place and returns each row's factor for the output
  // accumulated so far. A masked score gives exp2(-inf) = 0 with no select.
  // The exponentials flush to zero: a probability or factor below 2^-126 (of
  // the row maximum's weight 1) is 0, far below what the output can show.
  template <int kRegs>
  KAVRO_DEVICE void update(float (&scores)[kRegs], float (&factor)[2]) {
#pragma unroll
    for (int half = 0; half < 2; ++half) {
      float m_blk = row_max[half];
#pragma unroll
      for (int i = 0; i < kRegs; ++i) {
        if (row_half<kRegs>(i) == half) m_blk = dev::fmax_(m_blk, scores[i]);
      }
      const float m_new = quad_max(m_blk);
      // Once per row. A fully masked row subtracts 0: its scores are -inf and
      // give 0, not NaN.
      const float ms = m_new == -kInfinity ? 0.f : m_new;
      float sum = 0.f;
#pragma unroll
      for (int i = 0; i < kRegs; ++i) {
        if (row_half<kRegs>(i) == half) {
          scores[i] = dev::exp2_approx_ftz(scores[i] - ms);
          sum += scores[i];
        }
      }
      // No earlier output (first block, or every earlier key masked): 0, never NaN.
      factor[half] =
          row_max[half] == -kInfinity ? 0.f : dev::exp2_approx_ftz(row_max[half] - m_new);
      row_sum[half] = factor[half] * row_sum[half] + sum;
      row_max[half] = m_new;
    }
  }

  // After the last key block: total of the 4 partial sums of each row, the
  // inverse applied to the output accumulators and the natural log-sum-exp.
  template <int kRegs>
  KAVRO_DEVICE void finalise(float (&acc_o)[kRegs], float (&lse)[2]) const {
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
};

// Warpgroup 0's work on one key block: scores, mask, online softmax, and the
// probabilities packed for the value product.
template <typename Kernel_traits, bool Is_causal>
struct Scorer {
  using Element = typename Kernel_traits::Element;
  using Coords = decltype(fragment_coords<typename Kernel_traits::TiledMmaScores,
                                          Kernel_traits::kBlockM, Kernel_traits::kBlockN>(0));
  static constexpr int kScoreRegs = Kernel_traits::kScoreRegs;

  Coords coords;  // (row, key column) of each score register
  Mask<Kernel_traits, Is_causal> mask;
  float scale_log2;

  // Scores the key block in tile `smem_k`, applies the mask where the block
  // needs it, advances `softmax` and returns the rows' rescale factors and
  // the probabilities as packed pairs of elements.
  KAVRO_DEVICE void score_block(uint32_t smem_q, uint32_t smem_k, int n_block, int block_end,
                                Online_softmax& softmax, float (&factor)[2],
                                uint32_t (&p_frag)[kScoreRegs / 2]) const {
    float scores[kScoreRegs];  // 2 rows x 16 of the 64 x 64 score tile
    score_product<Kernel_traits>(smem_q, smem_k, scores);
    // Scores in the base-2 domain of the scaled softmax.
#pragma unroll
    for (int i = 0; i < kScoreRegs; ++i) scores[i] *= scale_log2;
    // Only the blocks that hold a masked column pay for the mask.
    if (mask.needed(n_block, block_end)) mask.apply(scores, n_block, coords);
    softmax.update(scores, factor);
#pragma unroll
    for (int i = 0; i < kScoreRegs / 2; ++i)
      p_frag[i] = dev::pack2<Element>(scores[2 * i], scores[2 * i + 1]);
  }
};

// ---------------------------------------------------------------- writing results
// Where a work item's results go: the output and log-sum-exp of the
// sequence (direct), or its split's slot of the partial buffers.
struct Result_slot {
  bool partial;
  bool writes;        // false: the split counts place the result nowhere
  int64_t slot_head;  // (sequence or split slot) x num_heads + head
};

template <typename Kernel_traits>
struct Result_writer {
  using Element = typename Kernel_traits::Element;
  using OutCoords =
      decltype(fragment_coords<typename Kernel_traits::TiledMmaOutput, Kernel_traits::kBlockM,
                               Kernel_traits::kColsPerWarpgroup>(0));

  // Stores the warpgroup's finalised accumulators into the output staging
  // (before Split_sync::staging_complete).
  template <bool kPartial>
  static KAVRO_DEVICE void stage(char* staging, const float (&acc_o)[Kernel_traits::kOutputRegs],
                                 int wg, const OutCoords& coords) {
    using T = typename Kernel_traits::template StagedType<kPartial>;
    using Staging = typename Kernel_traits::template StagingLayout<kPartial>;
    const int col0 = wg * Kernel_traits::kColsPerWarpgroup;
    T* const base = reinterpret_cast<T*>(staging) +
                    Staging{}(cute::get<0>(coords(0)), col0 + cute::get<1>(coords(0)));
#pragma unroll
    for (int i = 0; i < Kernel_traits::kOutputRegs; i += 2) {
      // Register pair i, as an element offset from the thread's first.
      const int offset = Staging{}(cute::get<0>(coords(i)), col0 + cute::get<1>(coords(i))) -
                         Staging{}(cute::get<0>(coords(0)), col0 + cute::get<1>(coords(0)));
      T* dst = base + offset;
      if constexpr (kPartial) {
        dev::st_shared(
            reinterpret_cast<dev::U32x2*>(dst),
            dev::U32x2{dev::bit_cast<uint32_t>(acc_o[i]), dev::bit_cast<uint32_t>(acc_o[i + 1])});
      } else {
        dev::st_shared(reinterpret_cast<uint32_t*>(dst),
                       dev::pack2<Element>(acc_o[i], acc_o[i + 1]));
      }
    }
  }

  // Both warpgroups copy the staged 64 x 512 tile to global memory with
  // 16-byte stores, rows at or beyond seqlen_q skipped (after
  // Split_sync::staging_complete). A row has 64 (elements) or 128 (float32)
  // chunks; 8 or 16 consecutive threads cover it, 128 contiguous bytes per
  // thread step, and the rows of a thread sit a fixed stride apart.
  template <bool kPartial, typename Out>
  static KAVRO_DEVICE void store(const char* staging, Out* dst, int64_t row_stride, int m_block,
                                 int seqlen_q, int tidx) {
    using T = typename Kernel_traits::template StagedType<kPartial>;
    using Staging = typename Kernel_traits::template StagingLayout<kPartial>;
    constexpr int kChunkElems = 16 / int(sizeof(T));                 // staged elements per chunk
    constexpr int kChunks = Kernel_traits::kHeadDimV / kChunkElems;  // 64 or 128 per row
    constexpr int kThreadsPerRow = kChunks / 8;                      // 8 chunk steps per row
    constexpr int kRowsPerPass = Kernel_traits::kNThreads / kThreadsPerRow;
    static_assert(
        sizeof(T) == sizeof(Out) && kChunks % 8 == 0 && Kernel_traits::kBlockM % kRowsPerPass == 0,
        "whole rows of 16-byte chunks");
    // A (rows, chunks) thread layout over the tile: kThreadsPerRow consecutive
    // threads cover 128 contiguous bytes of a row per step.
    using Threads = cute::Layout<cute::Shape<cute::Int<kRowsPerPass>, cute::Int<kThreadsPerRow>>,
                                 cute::Stride<cute::Int<kThreadsPerRow>, cute::_1>>;
    const auto coords = cute::local_partition(
        cute::make_identity_tensor(
            cute::Shape<cute::Int<Kernel_traits::kBlockM>, cute::Int<kChunks>>{}),
        Threads{}, tidx);  // (passes, 8) -> (row, chunk)
    const int row0 = cute::get<0>(coords(0, 0));
    const int chunk0 = cute::get<1>(coords(0, 0));
    const T* src = reinterpret_cast<const T*>(staging) + Staging{}(row0, kChunkElems * chunk0);
#pragma unroll
    for (int i = 0; i < Kernel_traits::kBlockM / kRowsPerPass; ++i) {
      const int q_row = m_block * Kernel_traits::kBlockM + row0 + kRowsPerPass * i;
      if (q_row >= seqlen_q) continue;
      Out* dst_row = dst + int64_t(q_row) * row_stride + kChunkElems * chunk0;
#pragma unroll
      for (int c = 0; c < 8; ++c) {
        // Pass i, step c: whole rows and chunks from the first, the same for every thread.
        const dev::U32x4 v = dev::ld_shared(reinterpret_cast<const dev::U32x4*>(
            src + Staging{}(kRowsPerPass * i, kChunkElems * kThreadsPerRow * c)));
        dev::st_global(reinterpret_cast<dev::U32x4*>(dst_row + kChunkElems * kThreadsPerRow * c),
                       v);
      }
    }
  }

  // Both warpgroups: the staged tile to its buffer. Warpgroup 0: the
  // log-sum-exp of rows r0 and r0 + 8 from the thread that holds column 0 of them.
  static KAVRO_DEVICE void write(const Kavro_fwd_mla_params& params, const char* staging,
                                 const Result_slot& slot, int batch_idx, int head, int m_block,
                                 int tidx, int wg, const OutCoords& coords, const float (&lse)[2]) {
    if (slot.partial) {
      float* dst = reinterpret_cast<float*>(params.o_accum_ptr) +
                   slot.slot_head * params.seqlen_q * params.d_v;
      store<true>(staging, dst, params.d_v, m_block, params.seqlen_q, tidx);
    } else {
      Element* dst = reinterpret_cast<Element*>(params.o_ptr) +
                     int64_t(batch_idx) * params.o_batch_stride +
                     int64_t(head) * params.o_head_stride;
      store<false>(staging, dst, params.o_row_stride, m_block, params.seqlen_q, tidx);
    }
    if (wg == 0 && cute::get<1>(coords(0)) == 0) {
      float* lse_base =
          reinterpret_cast<float*>(slot.partial ? params.lse_accum_ptr : params.lse_ptr) +
          slot.slot_head * params.seqlen_q;
#pragma unroll
      for (int half = 0; half < 2; ++half) {
        const int q_row =
            m_block * Kernel_traits::kBlockM +
            cute::get<0>(coords(cute::make_coord(cute::make_coord(0, half, 0), 0, 0)));
        if (q_row < params.seqlen_q) dev::st_global(lse_base + q_row, lse[half]);
      }
    }
  }
};

KAVRO_DEVICE Result_slot result_slot(const Kavro_fwd_mla_params& params, const Work_item& item,
                                     int head) {
  Result_slot slot;
  slot.partial = item.partial;
  slot.writes = item.writes;
  slot.slot_head =
      (item.partial ? int64_t(item.split_slot) : int64_t(item.batch_idx)) * params.num_heads + head;
  return slot;
}

}  // namespace detail

// One block: query tile m_block of head bidh over the work items of plan row
// partition_idx. Warpgroup 0 scores, warpgroup 1 loads; both multiply by the
// values, finalise and write the results.
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
KAVRO_GLOBAL void KAVRO_LAUNCH_BOUNDS(Kernel_traits::kNThreads, 1)
    kavro_fwd_splitkv_mla_kernel(const Kavro_fwd_mla_params params) {
  using Sync = detail::Split_sync<Kernel_traits>;
  using Handoff = detail::Handoff<Kernel_traits>;
  using Writer = detail::Result_writer<Kernel_traits>;
  constexpr int kScoreRegs = Kernel_traits::kScoreRegs;
  constexpr int kOutputRegs = Kernel_traits::kOutputRegs;
  constexpr int kWgThreads = Kernel_traits::kWarpgroupThreads;
  static_assert(detail::Layout_check<Kernel_traits>::value, "shared storage layout");
  static_assert(std::is_same_v<SharedStorage, SharedStorageMLA<Kernel_traits>>,
                "shared storage of the traits");

  const int m_block = dev::block_idx_x();
  const int bidh = dev::block_idx_y();
  const int partition_idx = dev::block_idx_z();
  const int tidx = dev::thread_idx();
  // Uniform per warp: every lane takes lane 0's warpgroup.
  const int wg = dev::shfl_idx(tidx / kWgThreads, 0);
  // Thread of its warpgroup (unsigned arithmetic: the compiler then knows it is
  // below 128, which the layouts' coordinate arithmetic relies on to fold).
  const int wg_tid = int(unsigned(tidx) % unsigned(kWgThreads));

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(dev::dynamic_smem());
  const uint32_t smem_q = dev::smem_u32(shared.main.q);
  const uint32_t smem_k0 = dev::smem_u32(shared.main.k[0]);

  // The block's plan row, checked against the rows before it; what it walks.
  const detail::Block_plan bp = detail::make_block_plan(params, partition_idx);
  if (bp.item_lo > bp.item_hi) return;

  const int bidh_k = bidh / params.heads_ratio;
  // Shared address of the key tile of block n.
  auto smem_key_tile = [&](int n_block) {
    return smem_k0 + uint32_t(n_block % 2) * Kernel_traits::kKTileBytes;
  };

  for (int batch_idx = bp.item_lo; batch_idx <= bp.item_hi; ++batch_idx) {
    if (batch_idx > bp.item_lo) Sync::previous_item_written();
    const detail::Work_item item = detail::make_work_item<Kernel_traits>(params, bp, batch_idx);

    float acc_o[kOutputRegs];  // 2 rows x 64 of the warpgroup's 256 output columns
#pragma unroll
    for (int i = 0; i < kOutputRegs; ++i) acc_o[i] = 0.f;
    detail::Online_softmax softmax;

    if (wg == 0) {
      // ---------------------------------------------------------------- score warpgroup
      const detail::Scorer<Kernel_traits, Is_causal> scorer{
          detail::fragment_coords<typename Kernel_traits::TiledMmaScores, Kernel_traits::kBlockM,
                                  Kernel_traits::kBlockN>(wg_tid),
          {item.seqlen_k, params.seqlen_q, params.num_heads_per_head_k, m_block},
          params.softmax_scale_log2};
      for (int n_block = item.block_end - 1; n_block >= item.block_begin; --n_block) {
        Sync::key_block_ready();
        const uint32_t smem_k = smem_key_tile(n_block);
        float factor[2];
        uint32_t p_frag[kScoreRegs / 2];
        scorer.score_block(smem_q, smem_k, n_block, item.block_end, softmax, factor, p_frag);
        Handoff::store_probs(shared.main, wg_tid, p_frag, factor);
        Sync::probs_stored();
        // O = factor * O + P x V for output columns 0..255.
        detail::value_product<Kernel_traits>(acc_o, factor, p_frag,
                                             smem_k + detail::value_cols_bytes<Kernel_traits>(0));
      }
      Handoff::store_row_stats(shared.epilogue, wg_tid, softmax.row_max, softmax.row_sum);
      Sync::row_stats_stored();
    } else {
      // ---------------------------------------------------------------- loader warpgroup
      const int* block_table =
          params.block_table_ptr + int64_t(batch_idx) * params.block_table_batch_stride;
      detail::Tile_loader<Kernel_traits> loader(params, wg_tid);
      loader.start_item(shared, block_table, item, m_block, bidh, bidh_k);
      for (int n_block = item.block_end - 1; n_block >= item.block_begin; --n_block) {
        loader.wait_copies();
        Sync::key_block_ready();
        loader.prefetch(shared, block_table, item, n_block, bidh_k);
        Sync::wait_probs();
        float factor[2];
        uint32_t p_frag[kScoreRegs / 2];
        Handoff::load_probs(shared.main, wg_tid, p_frag, factor);
        // O = factor * O + P x V for output columns 256..511.
        detail::value_product<Kernel_traits>(
            acc_o, factor, p_frag,
            smem_key_tile(n_block) + detail::value_cols_bytes<Kernel_traits>(1));
      }
      Sync::wait_row_stats();
      Handoff::store_bad_page(shared.epilogue, wg_tid, loader.bad_page);
      Handoff::load_row_stats(shared.epilogue, wg_tid, softmax.row_max, softmax.row_sum);
    }

    // ------------------------------------------------------------------ results
    float lse[2];
    softmax.finalise(acc_o, lse);
    const detail::Result_slot slot = detail::result_slot(params, item, bidh);
    char* const staging = reinterpret_cast<char*>(&shared.epilogue.staging);
    const auto out_coords =
        detail::fragment_coords<typename Kernel_traits::TiledMmaOutput, Kernel_traits::kBlockM,
                                Kernel_traits::kColsPerWarpgroup>(wg_tid);
    Sync::staging_free();
    // Invalid device data: the item read no key (or page 0 in place of a bad
    // page) and its rows are flagged.
    if (!item.valid || Handoff::load_bad_page(shared.epilogue, wg_tid))
      detail::flag_rows(acc_o, lse);
    if (slot.partial) {
      Writer::template stage<true>(staging, acc_o, wg, out_coords);
    } else {
      Writer::template stage<false>(staging, acc_o, wg, out_coords);
    }
    Sync::staging_complete();
    if (slot.writes) {
      Writer::write(params, staging, slot, batch_idx, bidh, m_block, tidx, wg, out_coords, lse);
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

// Names of the kernels for the launch log, from their template arguments.
template <typename T>
struct Kavro_type_name;
template <>
struct Kavro_type_name<cutlass::bfloat16_t> {
  static constexpr const char* value = "cutlass::bfloat16_t";
};
template <>
struct Kavro_type_name<cutlass::half_t> {
  static constexpr const char* value = "cutlass::half_t";
};
template <>
struct Kavro_type_name<float> {
  static constexpr const char* value = "float";
};
template <>
struct Kavro_type_name<long> {
  static constexpr const char* value = "long";
};

template <typename Kernel_traits, bool Is_causal>
const char* kavro_split_kernel_name() {
  static const std::string name = std::string("kavro::kavro_fwd_splitkv_mla_kernel<") +
                                  Kavro_type_name<typename Kernel_traits::Element>::value + ", " +
                                  (Is_causal ? "true" : "false") + ">";
  return name.c_str();
}

template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
const char* kavro_combine_kernel_name() {
  static const std::string name =
      std::string("kavro::kavro_fwd_splitkv_mla_combine_kernel<") +
      Kavro_type_name<Element>::value + ", " + Kavro_type_name<ElementAccum>::value + ", " +
      Kavro_type_name<index_t>::value + ", " + std::to_string(kHeadDimV) + ", " +
      std::to_string(kMaxSplits) + ">";
  return name.c_str();
}

template <typename Kernel_traits, int kMaxSplits>
void run_kavro_combine_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream, unsigned grid) {
  using Element = typename Kernel_traits::Element;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  kavro::dev::launch(
      kavro::kavro_fwd_splitkv_mla_combine_kernel<Element, float, long, kHeadDimV, kMaxSplits>,
      kavro_combine_kernel_name<Element, float, long, kHeadDimV, kMaxSplits>(), {grid, 1, 1},
      {128, 1, 1}, 0, stream, params);
}

// Launches the combine variant of the smallest bucket that covers the plan's
// partitions; false when none does.
template <typename Kernel_traits, size_t... I>
bool run_kavro_combine_bucket(Kavro_fwd_mla_params& params, kavro::dev::Stream stream,
                              unsigned grid, std::index_sequence<I...>) {
  return (
      (params.num_partitions <= kCombineBuckets[I]
           ? (run_kavro_combine_mla<Kernel_traits, kCombineBuckets[I]>(params, stream, grid), true)
           : false) ||
      ...);
}

template <typename Kernel_traits, typename SharedStorage>
void run_kavro_splitkv_fwd_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  KAVRO_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal
                    ? &kavro::kavro_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                    : &kavro::kavro_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  const char* name = params.is_causal ? kavro_split_kernel_name<Kernel_traits, true>()
                                      : kavro_split_kernel_name<Kernel_traits, false>();
  constexpr int smem_size = int(sizeof(SharedStorage));
  kavro::dev::set_max_dynamic_smem(kernel, smem_size);
  KAVRO_CHECK_CUDA_LAST_ERROR();
  kavro::dev::launch(
      kernel, name,
      {unsigned(num_m_block), unsigned(params.num_heads), unsigned(params.num_partitions)},
      {unsigned(Kernel_traits::kNThreads), 1, 1}, smem_size, stream, params);
  KAVRO_CHECK_CUDA_LAST_ERROR();

  const unsigned combine_grid = unsigned(params.batch_size * params.num_heads * params.seqlen_q);
  if (!run_kavro_combine_bucket<Kernel_traits>(params, stream, combine_grid,
                                               std::make_index_sequence<kNumCombineBuckets>{})) {
    KAVRO_HOST_ASSERT(false);
  }
  KAVRO_CHECK_CUDA_LAST_ERROR();
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  static_assert(Headdim == 576, "query/key head size 576");
  KAVRO_HOST_ASSERT(params.d_v == 512);
  KAVRO_HOST_ASSERT(params.k_ptr == params.v_ptr);
  using Kernel_traits = Kavro_fwd_kernel_traits_mla<576, 64, kTokensPerBlock, 8, T, 512>;
  run_kavro_splitkv_fwd_mla<Kernel_traits, kavro::SharedStorageMLA<Kernel_traits>>(params, stream);
}
