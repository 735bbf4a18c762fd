#pragma once
// Split-KV MLA decoding over an FP8 (e4m3) key cache with one scale per
// tensor: a code's value is code x k_scale. The queries, the outputs and the
// products are 16-bit (bfloat16 or float16) as on the 16-bit path; only the
// cache is read as codes, 576 bytes per token and key head instead of 1152.
// The kernel is built from the 16-bit split kernel's parts (plan walk, query
// loading, products, softmax, hand-off, result writing); only the key loading
// is its own.
//
// Shared memory: the 16-bit split kernel's storage (SharedStorageMLA, 230400
// bytes) and regions, unchanged: the query tile, two 16-bit key tiles (key
// block n widened into k[n % 2]), the probability tile, the rescale slots;
// the epilogue regions overlay them as on the 16-bit path. The codes never
// land in shared memory (there is no room for a stage of them beside two
// 16-bit key tiles): the loader warpgroup asks L2 for a block's codes one
// block ahead (prefetch.global.L2), then reads them into registers with
// 16-byte loads (LDG.128, 18 per thread and key block) and widens them from
// there into a key tile.
//
// Pipeline of key block n (blocks from the highest down, as on the 16-bit
// path); W0 = score warpgroup, W1 = loader warpgroup. The protocol is the
// 16-bit path's (barriers kBlock, kProbs, kRowStats):
//
//   W1: wait for its query copies and fence its stores for the async proxy
//       (the widened tile of block n); pass kBlock; prefetch the codes of
//       block n - 2 into L2 (its page was read from the block table one
//       block earlier) and read block n - 3's page; load the codes of block
//       n - 1 (prefetched one block earlier, so from L2) and widen them into
//       key tile (n - 1) % 2, which block n + 1 used and nobody reads any
//       more; wait at kProbs; P x V for output columns 256..511.
//   W0: pass kBlock; S = Q x K^T on key tile n % 2; mask and online softmax;
//       probabilities to shared memory; arrive at kProbs; P x V for columns
//       0..255.
//
// So the widening of block n - 1 runs beside W0's score product and softmax
// of block n, the DRAM reads of block n - 2 have a whole block to land in
// L2, and no code is held in registers across the value product (where the
// loader holds its 128 accumulators and the probabilities). The first key
// block of a work item is loaded and widened before the first kBlock (the
// 16-bit path copies it before then too).
//
// Loads and widening are software-pipelined (Fp8_codes): a block's 18 loads
// come in 6 parts of 3 (one row pass, 3 chunk steps: 12 registers); while
// part k is widened, parts k + 1 and k + 2 are in flight, so each part's L2
// latency hides behind the widening of the two parts before it and at most
// 36 code registers are live. Only the first two parts of a block wait for
// L2 (about one latency per block, not one per part). The block table is
// read one block ahead too: its latency hides behind a widening. The first
// block of a work item, not prefetched a block earlier, is asked from L2
// just before its loads, so its DRAM reads are in flight together.
//
// Widening (dev::widen_e4m3x4): fp16 keys take one cvt.rn.f16x2.e4m3x2 per
// pair of codes; bfloat16 keys take it, two exact f16 -> f32 conversions and
// one cvt.rn.bf16x2.f32 (every e4m3 value is exact in all three formats,
// NaN codes stay NaN, zero and subnormal codes stay exact).
//
// The scale costs nothing per element: the score scale is softmax_scale x
// log2(e) x k_scale (k_scale read from the device in the kernel, never on
// the host, so the step stays capturable), and the finalised output rows are
// multiplied by k_scale (the values are the same codes), on the direct and
// the partial path alike, so the 16-bit path's combine kernel merges them
// unchanged.
//
// k_scale values: zero, negative and subnormal scales give the attention
// over the dequantised cache (code x k_scale), which for zero is a uniform
// softmax over the visible keys and a zero output. A NaN or infinite k_scale
// makes every row of the batch NaN (output and log-sum-exp), as invalid
// device data does: no key is read.
#include <cstdint>
#include <string>
#include <type_traits>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_fwd_mla_epilogue.h"
#include "kavro_mla/kavro_fwd_mla_mainloop.h"
#include "kavro_mla/kavro_fwd_mla_plan_walk.h"
#include "kavro_mla/kavro_fwd_mla_protocol.h"
#include "kavro_mla/kavro_fwd_mla_traits.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_params.h"

// Messages name this unit by its logical path; line numbers stay real.
#line 84 "kavro_mla/kavro_fwd_mla_fp8_kernel"

namespace kavro {
namespace detail {

// ---------------------------------------------------------------- FP8 key blocks
// Warpgroup 1: the codes of a key block into registers with 16-byte loads,
// and their widening into a 16-bit key tile.
template <typename Kernel_traits>
struct Fp8_codes {
  using Element = typename Kernel_traits::Element;
  using SmemLayoutK = typename Kernel_traits::SmemLayoutK;
  static constexpr int kBlockN = Kernel_traits::kBlockN;
  static constexpr int kHeadDim = Kernel_traits::kHeadDim;
  static constexpr int kChunkCodes = 16;                        // codes per 16-byte load
  static constexpr int kChunksPerRow = kHeadDim / kChunkCodes;  // 36
  // A 32 x 4 thread layout over (rows, chunks): thread t loads and widens
  // chunks t % 4 + 4 j of rows t / 4 + 32 g, so 4 consecutive threads read 64
  // contiguous bytes of a row and chunk step j is sub-tile j of the key tile.
  using Threads = cute::Layout<cute::Shape<cute::_32, cute::_4>,
                               cute::Stride<cute::_4, cute::_1>>;  // (32, 4) -> thread
  static constexpr int kRowsPerPass = 32;
  static constexpr int kChunksPerPass = 4;
  static constexpr int kPasses = kBlockN / kRowsPerPass;              // 2
  static constexpr int kChunkSteps = kChunksPerRow / kChunksPerPass;  // 9
  static_assert(sizeof(Element) == 2, "16-bit key tile");
  static_assert(decltype(cute::size(Threads{}))::value == Kernel_traits::kWarpgroupThreads,
                "one warpgroup");
  static_assert(kChunksPerPass * kChunkCodes == Kernel_traits::kAtomCols &&
                    kRowsPerPass % Kernel_traits::kAtomRows == 0,
                "a pass steps by whole swizzle atoms of the key tile");

  const Kavro_fwd_mla_params& params;
  int row0, chunk0;      // the thread's first (row, chunk)
  int tile_lo, tile_hi;  // byte offsets in a key tile of its first chunk's two 8-element halves
  int bad_page = 0;      // 1: a page of the work item lies outside the cache (page 0 read instead)

  KAVRO_DEVICE Fp8_codes(const Kavro_fwd_mla_params& params_, int wg_tid) : params(params_) {
    const auto c = cute::local_partition(
        cute::make_identity_tensor(cute::Shape<cute::Int<kBlockN>, cute::Int<kChunksPerRow>>{}),
        Threads{}, wg_tid);  // (2, 9) -> (row, chunk)
    static_assert(decltype(cute::size<0>(c))::value == kPasses &&
                      decltype(cute::size<1>(c))::value == kChunkSteps,
                  "2 row passes x 9 chunk steps per thread");
    row0 = cute::get<0>(c(0, 0));
    chunk0 = cute::get<1>(c(0, 0));
    const auto swizzled = cute::as_position_independent_swizzle_layout(SmemLayoutK{});
    tile_lo = int(swizzled(row0, kChunkCodes * chunk0)) * int(sizeof(Element));
    tile_hi = int(swizzled(row0, kChunkCodes * chunk0 + 8)) * int(sizeof(Element));
  }

  // Byte offset of pass g, chunk step j in a key tile from the thread's
  // first chunk: whole swizzle atoms, so the same for every thread.
  static constexpr int tile_step_bytes(int g, int j) {
    return Kernel_traits::template atom_row_offset_bytes<SmemLayoutK>(
        kRowsPerPass * g, kChunkCodes * kChunksPerPass * j);
  }

  // The thread's first chunk of key block rows of cache page `page`.
  KAVRO_DEVICE const uint8_t* source(int page, int head_k) const {
    return reinterpret_cast<const uint8_t*>(params.k_ptr) + int64_t(page) * params.k_batch_stride +
           int64_t(head_k) * params.k_head_stride + int64_t(row0) * params.k_row_stride +
           kChunkCodes * chunk0;
  }
  static constexpr int step_offset(int j) { return kChunkCodes * kChunksPerPass * j; }

  // Asks L2 for the thread's chunks of a key block (rows below
  // `valid_rows`), one block before they are loaded: the loads then wait for
  // L2, not for DRAM. The first block of a work item is asked for just
  // before its loads: all its DRAM reads are then in flight at once, and
  // its parts wait for one DRAM latency, not one each.
  KAVRO_DEVICE void prefetch(int page, int head_k, int valid_rows = kBlockN) const {
    const uint8_t* src = source(page, head_k);
#pragma unroll
    for (int g = 0; g < kPasses; ++g) {
      if (row0 + kRowsPerPass * g < valid_rows) {
#pragma unroll
        for (int j = 0; j < kChunkSteps; ++j) {
          dev::prefetch_l2(src + int64_t(kRowsPerPass * g) * params.k_row_stride + step_offset(j));
        }
      }
    }
  }

  // The codes of a key block come in parts of 3 chunk steps of one row pass
  // (3 loads, 12 registers), widened in order while the loads of the parts
  // kAhead further on are in flight: a ring of kAhead + 1 parts in
  // registers. Parts 0 to kAhead - 1 are loaded together (load_ahead), the
  // block's one wait for L2; part k + kAhead is loaded just before part k is
  // widened, into the registers part k - 1 has left, so its latency hides
  // behind the widening of the kAhead parts before it. The ring lives from
  // the loop's kBlock to the end of the widening only: never across the
  // value product, where ptxas needs the registers (codes held across it,
  // or loaded before kBlock, made ptxas 12.6 copy part of the score
  // warpgroup's accumulators around its value product).
  static constexpr int kStepsPerPart = 3;
  static constexpr int kPartsPerPass = kChunkSteps / kStepsPerPart;  // 3
  static constexpr int kParts = kPasses * kPartsPerPass;             // 6
  static constexpr int kAhead = 2;
  static constexpr int kRing = kAhead + 1;
  static_assert(kPartsPerPass * kStepsPerPart == kChunkSteps && kAhead < kParts, "whole parts");
  struct Part {
    dev::U32x4 c[kStepsPerPart];
  };
  using Ring = Part[kRing];  // 36 code registers

  // Loads part kPart of the key block whose first chunk of the thread is at
  // `src` with 16-byte loads into `part`; with kGuard, rows at or beyond
  // `valid_rows` get zeros (+0) instead.
  template <bool kGuard, int kPart>
  KAVRO_DEVICE void load_part(const uint8_t* src, int valid_rows, Part& part) const {
    constexpr int g = kPart / kPartsPerPass, j0 = kStepsPerPart * (kPart % kPartsPerPass);
    const bool load_row = !kGuard || row0 + kRowsPerPass * g < valid_rows;
#pragma unroll
    for (int j = 0; j < kStepsPerPart; ++j) {
      if (load_row) {
        part.c[j] = dev::ld_global(reinterpret_cast<const dev::U32x4*>(
            src + int64_t(kRowsPerPass * g) * params.k_row_stride + step_offset(j0 + j)));
      } else {
        part.c[j] = dev::U32x4{0, 0, 0, 0};
      }
    }
  }

  // Widens part kPart exactly into key tile `tile`. The stores reach wgmma
  // through the fence of Tile_loader::wait_copies before the tile's kBlock.
  template <int kPart>
  KAVRO_DEVICE void widen_part(const Part& part, char* tile) const {
    constexpr int g = kPart / kPartsPerPass, j0 = kStepsPerPart * (kPart % kPartsPerPass);
#pragma unroll
    for (int j = 0; j < kStepsPerPart; ++j) {
      const dev::U32x4& c = part.c[j];
      const int step = tile_step_bytes(g, j0 + j);
      dev::U32x4 lo, hi;  // elements 0-7 and 8-15 of the chunk
      dev::widen_e4m3x4<Element>(c.x, lo.x, lo.y);
      dev::widen_e4m3x4<Element>(c.y, lo.z, lo.w);
      dev::widen_e4m3x4<Element>(c.z, hi.x, hi.y);
      dev::widen_e4m3x4<Element>(c.w, hi.z, hi.w);
      dev::st_shared(reinterpret_cast<dev::U32x4*>(tile + tile_lo + step), lo);
      dev::st_shared(reinterpret_cast<dev::U32x4*>(tile + tile_hi + step), hi);
    }
  }

  // Parts 0 to kAhead - 1 of a key block into the ring.
  template <bool kGuard>
  KAVRO_DEVICE void load_ahead(const uint8_t* src, int valid_rows, Ring& ring) const {
    load_ahead_from<kGuard, 0>(src, valid_rows, ring);
  }
  template <bool kGuard, int kPart>
  KAVRO_DEVICE void load_ahead_from(const uint8_t* src, int valid_rows, Ring& ring) const {
    if constexpr (kPart < kAhead) {
      load_part<kGuard, kPart>(src, valid_rows, ring[kPart]);
      load_ahead_from<kGuard, kPart + 1>(src, valid_rows, ring);
    }
  }

  // Widens a whole key block into `tile`, its parts 0 to kAhead - 1 in the
  // ring already (load_ahead), loading the others on the way.
  template <bool kGuard>
  KAVRO_DEVICE void widen_block(Ring& ring, const uint8_t* src, int valid_rows, char* tile) const {
    widen_from<kGuard, 0>(ring, src, valid_rows, tile);
  }
  template <bool kGuard, int kPart>
  KAVRO_DEVICE void widen_from(Ring& ring, const uint8_t* src, int valid_rows, char* tile) const {
    if constexpr (kPart < kParts) {
      if constexpr (kPart + kAhead < kParts) {
        load_part<kGuard, kPart + kAhead>(src, valid_rows, ring[(kPart + kAhead) % kRing]);
      }
      widen_part<kPart>(ring[kPart % kRing], tile);
      // Keeps ptxas from hoisting the next part's loads above this widening
      // (the whole block's 72 code registers live at once).
      dev::sync_warp();
      widen_from<kGuard, kPart + 1>(ring, src, valid_rows, tile);
    }
  }
};

// The cache's scale, checked: a NaN or infinite scale invalidates every work
// item (no key is read, the rows are flagged).
KAVRO_DEVICE bool finite_scale(float s) {
  return (dev::bit_cast<uint32_t>(s) & 0x7f800000u) != 0x7f800000u;
}

}  // namespace detail

// One block: query tile m_block of head bidh over the work items of plan row
// partition_idx, keys from an FP8 cache (see the top of this file).
template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
KAVRO_GLOBAL void KAVRO_LAUNCH_BOUNDS(Kernel_traits::kNThreads, 1)
    kavro_fwd_splitkv_mla_fp8_kernel(const Kavro_fwd_mla_params params) {
  using Sync = detail::Split_sync<Kernel_traits>;
  using Handoff = detail::Handoff<Kernel_traits>;
  using Writer = detail::Result_writer<Kernel_traits>;
  using Codes = detail::Fp8_codes<Kernel_traits>;
  using Element = typename Kernel_traits::Element;
  constexpr int kScoreRegs = Kernel_traits::kScoreRegs;
  constexpr int kOutputRegs = Kernel_traits::kOutputRegs;
  constexpr int kWgThreads = Kernel_traits::kWarpgroupThreads;
  constexpr int kBlockN = Kernel_traits::kBlockN;
  static_assert(detail::Layout_check<Kernel_traits>::value, "shared storage layout");
  static_assert(std::is_same_v<SharedStorage, SharedStorageMLA<Kernel_traits>>,
                "shared storage of the traits");

  const int m_block = dev::block_idx_x();
  const int bidh = dev::block_idx_y();
  const int partition_idx = dev::block_idx_z();
  const int tidx = dev::thread_idx();
  // Uniform per warp: every lane takes lane 0's warpgroup.
  const detail::Role role = detail::Role(dev::shfl_idx(tidx / kWgThreads, 0));
  const int wg_tid = int(unsigned(tidx) % unsigned(kWgThreads));

  SharedStorage& shared = *reinterpret_cast<SharedStorage*>(dev::dynamic_smem());
  const uint32_t smem_q = dev::smem_u32(shared.main.q);
  const uint32_t smem_k0 = dev::smem_u32(shared.main.k[0]);
  // Key tile of block n: its shared address and its storage.
  auto smem_key_tile = [&](int n_block) {
    return smem_k0 + uint32_t(n_block % 2) * Kernel_traits::kKTileBytes;
  };
  auto key_tile = [&](int n_block) { return reinterpret_cast<char*>(shared.main.k[n_block % 2]); };

  const int bidh_k = bidh / params.heads_ratio;

  // The walk over the plan row, as the 16-bit kernel takes it: thread 0
  // publishes the plan row's walk and each work item through shared memory
  // (detail::Walk_words).
  // The cache's scale, once per block (one register through the walk).
  const float k_scale = dev::ld_global(params.k_scale_ptr);
  int* const walk = shared.main.walk;
  detail::publish_counts_order<Kernel_traits::kNThreads>(params, walk, tidx);
  int batch_idx = -1, item_hi = -1;  // the walk, once published
  bool counts_ordered = false;
  for (;;) {
    if (tidx == 0) {
      const detail::Block_plan bp = detail::make_block_plan(params, partition_idx);
      const bool first = batch_idx < 0;
      if (first) detail::publish_walk(walk, bp);
      const int b = first ? bp.item_lo : batch_idx;
      if (b <= (first ? bp.item_hi : item_hi))
        detail::publish_item(walk, detail::make_work_item<Kernel_traits>(params, bp, b));
    }
    Sync::item_published();
    if (batch_idx < 0) {
      batch_idx = dev::ld_shared(walk + 0);
      item_hi = dev::ld_shared(walk + 1);
      counts_ordered = detail::counts_ordered(walk);
      if (batch_idx > item_hi) return;
    }
    detail::Work_item item = detail::receive_item(walk, batch_idx, counts_ordered);
    if (!detail::finite_scale(k_scale)) {
      item.valid = false;
      item.block_begin = item.block_end = 0;
    }

    float acc_o[kOutputRegs];  // 2 rows x 64 of the warpgroup's 256 output columns
#pragma unroll
    for (int i = 0; i < kOutputRegs; ++i) acc_o[i] = 0.f;
    detail::Online_softmax softmax;

    if (role == detail::Role::kScore) {
      // ---------------------------------------------------------------- score warpgroup
      const detail::Scorer<Kernel_traits, Is_causal> scorer{
          detail::fragment_coords<typename Kernel_traits::TiledMmaScores, Kernel_traits::kBlockM,
                                  kBlockN>(wg_tid),
          {item.seqlen_k, params.seqlen_q, params.num_heads_per_head_k, m_block},
          params.softmax_scale_log2 * k_scale};
      // The key tile's descriptors are carried from the block before
      // (toggled), as in the 16-bit kernel (detail::Tile_descs).
      const detail::Tile_descs<Kernel_traits> descs(smem_q, smem_k0, detail::Role::kScore);
      uint64_t desc_k_next = descs.key(item.block_end - 1);
      uint64_t desc_v_next = descs.value(item.block_end - 1);
      for (int n_block = item.block_end - 1; n_block >= item.block_begin; --n_block) {
        const uint64_t desc_k = desc_k_next;
        const uint64_t desc_v = desc_v_next;
        desc_k_next ^= descs.key_toggle;
        desc_v_next ^= descs.value_toggle;
        Sync::key_block_ready();
        float factor[2];
        bool rescale;
        uint32_t p_frag[kScoreRegs / 2];
        scorer.score_block(descs.query, desc_k, n_block, item.block_end, softmax, factor, rescale,
                           p_frag);
        Handoff::store_probs(shared.main, wg_tid, p_frag, factor);
        // O = factor * O + P x V for output columns 0..255; the loader is
        // released once these MMAs are issued (non-causal) or before them
        // (causal, shorter there as ptxas 12.6 schedules it).
        if constexpr (Is_causal) Sync::probs_stored();
        detail::score_value_product<Kernel_traits>(acc_o, rescale, factor, p_frag, desc_v, [] {
          if constexpr (!Is_causal) Sync::probs_stored();
        });
      }
      Handoff::store_row_stats(shared.epilogue, wg_tid, softmax.row_max, softmax.row_sum);
      Sync::row_stats_stored();
    } else {
      // ---------------------------------------------------------------- loader warpgroup
      const int* block_table =
          params.block_table_ptr + int64_t(batch_idx) * params.block_table_batch_stride;
      const detail::Tile_loader<Kernel_traits> q_loader(params, wg_tid);
      Codes codes(params, wg_tid);
      const int begin = item.block_begin, end = item.block_end;
      // Cache pages of blocks n - 1 and n - 2 at the top of block n's pass:
      // read from the block table one block before they are needed.
      int page_below = 0, page_below2 = 0;
      if (end > begin) {
        // The query tile (zeros past seqlen_q) as one group of async copies;
        // the codes of the highest block (zeros past the sequence end), asked
        // from L2 and widened at once; the block below it asked from L2; the
        // pages of both blocks below it read.
        const Element* q_base = reinterpret_cast<const Element*>(params.q_ptr) +
                                int64_t(item.batch_idx) * params.q_batch_stride +
                                int64_t(bidh) * params.q_head_stride;
        char* q_dst = reinterpret_cast<char*>(shared.main.q) + q_loader.smem_offset();
#pragma unroll
        for (int g = 0; g < Kernel_traits::kBlockM / q_loader.kRowsPerPass; ++g) {
          const int q_row =
              m_block * Kernel_traits::kBlockM + q_loader.row0() + q_loader.kRowsPerPass * g;
          if (q_row < params.seqlen_q) {
            q_loader.copy_row(q_dst,
                              q_base + int64_t(q_row) * params.q_row_stride +
                                  Kernel_traits::kChunkElems * q_loader.chunk0(),
                              g);
          } else {
            q_loader.zero_row(q_dst, g);
          }
        }
        dev::cp_async_commit();
        const int page =
            detail::checked_page(block_table, end - 1, params.num_blocks, codes.bad_page);
        const int valid_rows = item.seqlen_k - (end - 1) * kBlockN;
        codes.prefetch(page, bidh_k, valid_rows);
        if (end - 2 >= begin) {
          page_below =
              detail::checked_page(block_table, end - 2, params.num_blocks, codes.bad_page);
          codes.prefetch(page_below, bidh_k);
        }
        if (end - 3 >= begin) {
          page_below2 =
              detail::checked_page(block_table, end - 3, params.num_blocks, codes.bad_page);
        }
        const uint8_t* src = codes.source(page, bidh_k);
        typename Codes::Ring ring;
        codes.template load_ahead<true>(src, valid_rows, ring);
        codes.template widen_block<true>(ring, src, valid_rows, key_tile(end - 1));
      }
      for (int n_block = end - 1; n_block >= begin; --n_block) {
        // The query copies have landed; the widened tile of block n is
        // visible to the async proxy.
        q_loader.wait_copies();
        Sync::key_block_ready();
        if (n_block - 1 >= begin) {
          // Block n - 2 asked from L2 (its page read a block ago); block
          // n - 3's page read for the next block.
          if (n_block - 2 >= begin) codes.prefetch(page_below2, bidh_k);
          int page_below3 = 0;
          if (n_block - 3 >= begin) {
            page_below3 =
                detail::checked_page(block_table, n_block - 3, params.num_blocks, codes.bad_page);
          }
          const uint8_t* src = codes.source(page_below, bidh_k);
          typename Codes::Ring ring;
          codes.template load_ahead<false>(src, kBlockN, ring);
          codes.template widen_block<false>(ring, src, kBlockN, key_tile(n_block - 1));
          page_below = page_below2;
          page_below2 = page_below3;
        }
        Sync::wait_probs();
        float factor[2];
        uint32_t p_frag[kScoreRegs / 2];
        Handoff::load_probs(shared.main, wg_tid, p_frag, factor);
        // O = factor * O + P x V for output columns 256..511.
        detail::value_product<Kernel_traits>(
            acc_o, factor, p_frag,
            detail::value_desc<Kernel_traits>(
                smem_key_tile(n_block) +
                detail::value_cols_bytes<Kernel_traits>(detail::Role::kLoad)));
      }
      Sync::wait_row_stats();
      Handoff::store_bad_page(shared.epilogue, wg_tid, codes.bad_page);
      Handoff::load_row_stats(shared.epilogue, wg_tid, softmax.row_max, softmax.row_sum);
    }

    // ------------------------------------------------------------------ results
    float lse[2];
    softmax.finalise(acc_o, lse);
    // The values are the codes: the output scales by k_scale.
    const float out_scale[2] = {k_scale, k_scale};
    detail::rescale_rows(acc_o, out_scale);
    const detail::Result_slot slot = detail::result_slot(params, item, bidh);
    char* const staging = reinterpret_cast<char*>(&shared.epilogue.staging);
    const auto out_coords =
        detail::fragment_coords<typename Kernel_traits::TiledMmaOutput, Kernel_traits::kBlockM,
                                Kernel_traits::kColsPerWarpgroup>(wg_tid);
    Sync::staging_free();
    if (!item.valid || Handoff::load_bad_page(shared.epilogue, wg_tid))
      detail::flag_rows(acc_o, lse);
    if (slot.partial) {
      Writer::template stage<true>(staging, acc_o, role, out_coords);
    } else {
      Writer::template stage<false>(staging, acc_o, role, out_coords);
    }
    Sync::staging_complete();
    if (slot.writes) {
      Writer::write(params, staging, slot, batch_idx, bidh, m_block, tidx, role, out_coords, lse);
    }
    if (++batch_idx > item_hi) break;
  }
}

}  // namespace kavro

template <typename Kernel_traits, bool Is_causal>
const char* kavro_split_fp8_kernel_name() {
  constexpr bool kBf16 = std::is_same_v<typename Kernel_traits::Element, cutlass::bfloat16_t>;
  static const std::string name = std::string("kavro::kavro_fwd_splitkv_mla_fp8_kernel<") +
                                  (kBf16 ? "cutlass::bfloat16_t" : "cutlass::half_t") + ", " +
                                  (Is_causal ? "true" : "false") + ">";
  return name.c_str();
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  static_assert(Headdim == kHeadSizeQK, "query/key head size 576");
  using Kernel_traits = Kavro_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kTokensPerBlock,
                                                    kSplitThreads / 32, T, kHeadSizeV>;
  using SharedStorage = kavro::SharedStorageMLA<Kernel_traits>;
  KAVRO_HOST_ASSERT(params.d_v == kHeadSizeV);
  KAVRO_HOST_ASSERT(params.k_ptr == params.v_ptr);
  KAVRO_HOST_ASSERT(params.k_scale_ptr != nullptr);
  KAVRO_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal
                    ? &kavro::kavro_fwd_splitkv_mla_fp8_kernel<Kernel_traits, true, SharedStorage>
                    : &kavro::kavro_fwd_splitkv_mla_fp8_kernel<Kernel_traits, false, SharedStorage>;
  const char* name = params.is_causal ? kavro_split_fp8_kernel_name<Kernel_traits, true>()
                                      : kavro_split_fp8_kernel_name<Kernel_traits, false>();
  constexpr int smem_size = int(sizeof(SharedStorage));
  kavro::dev::set_max_dynamic_smem(kernel, smem_size);
  KAVRO_CHECK_CUDA_LAST_ERROR();
  kavro::dev::launch(
      kernel, name,
      {unsigned(num_m_block), unsigned(params.num_heads), unsigned(params.num_partitions)},
      {unsigned(Kernel_traits::kNThreads), 1, 1}, smem_size, stream, params);
  KAVRO_CHECK_CUDA_LAST_ERROR();
  // The partial rows already carry k_scale: the 16-bit path's combine kernel.
  run_mha_combine_mla<T>(params, stream);
}
