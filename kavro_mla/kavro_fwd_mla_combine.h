#pragma once
// The split combine kernel: merges the partial results of a sequence cut
// into two or more splits.
//
// Stamped partial results. A slot of the partial buffers holds what the last
// split kernel that wrote it left there: a plan row whose piece index is out
// of range (its result goes to the nearest piece's slot, flagged) or two rows
// claiming one piece leave some piece's slot unwritten in this call, and a
// caller's workspace reused across steps, or a new one on recycled memory,
// holds results of other calls there. So the split kernel writes each
// partial log-sum-exp with a stamp beside it, one 8-byte store (lse, stamp),
// and the combine merges a slot only if its stamp is this call's:
// - the stamp (Kavro_fwd_mla_params::partial_stamp) is new for every host
//   call and never 0: memory that never went through a combine (garbage, a
//   workspace of earlier calls whose slots no combine read) carries another;
// - the combine consumes every slot it merges: it rewrites the pair as (NaN,
//   0) after reading it. A replayed CUDA graph reuses its kernel parameters,
//   stamp included, so a slot the replay does not write must not keep the
//   previous replay's stamp: consumed, it holds 0 and fails the test;
// - a slot that fails the test gives its row a NaN log-sum-exp, so the
//   sequence's rows come back flagged (NaN output and log-sum-exp);
// - race-free: warp 0 of the combine block of query row (b, h, q) reads and
//   consumes the pairs of row h x seqlen_q + q of the slots of sequence b,
//   each with one thread; no other block touches them, since split counts
//   that are ordered give the sequences disjoint slot ranges. With counts
//   that decrease somewhere (ranges may overlap) every piece is flagged and
//   written with stamp 0 (Result_slot::stamp), which no combine block
//   merges or consumes, so two blocks that read one slot only read it.
// The cost is the stamp beside each partial log-sum-exp (4 bytes per 2 KiB
// partial row, in the same load) and one 8-byte store per merged slot.

#include <cstdint>
#include <type_traits>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_fwd_mla_plan_walk.h"
#include "kavro_mla/kavro_fwd_mla_protocol.h"
#include "kavro_mla/kavro_mla_params.h"

namespace kavro {

// The partial log-sum-exp of one slot's row if this call's split kernel
// wrote it (its stamp), else NaN; the slot is consumed when taken.
KAVRO_DEVICE float take_partial_lse(dev::U32x2* pair, uint32_t stamp) {
  const dev::U32x2 v = dev::ld_global(pair);
  if (v.y != stamp) return detail::nan_flag();
  dev::st_global(pair, dev::U32x2{dev::bit_cast<uint32_t>(detail::nan_flag()), 0u});
  return dev::bit_cast<float>(v.x);
}

// Merges the partial results of the query row (b, h, q) of a sequence cut
// into two or more splits: weights exp(lse_s - lse) per split, one warp for
// the statistics, 128 threads for the 512 output columns.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
KAVRO_GLOBAL void KAVRO_LAUNCH_BOUNDS(kCombineThreads, 8)
    kavro_fwd_splitkv_mla_combine_kernel(const Kavro_fwd_mla_params params) {
  constexpr int kThreads = kCombineThreads;
  constexpr int kLsePerLane = kMaxSplits / 32;
  static_assert(kMaxSplits % 32 == 0 && kLsePerLane >= 1 && kLsePerLane <= 5, "32 to 160 splits");
  static_assert(kHeadDimV == 4 * kThreads, "four output columns per thread");
  static_assert(std::is_same_v<ElementAccum, float>, "float32 partial results");
  KAVRO_STATIC_SHARED(ElementAccum, split_scales, kMaxSplits);
  // The sequence's split counts as thread 0 read them: every thread takes
  // the same path whatever another stream writes meanwhile.
  KAVRO_STATIC_SHARED(int, split_range, 2);

  const int tidx = dev::thread_idx();
  const int rows_per_seq = params.seqlen_q * params.num_heads;
  const int block = dev::block_idx_x();
  const int batch_idx = block / rows_per_seq;
  const int r = block - batch_idx * rows_per_seq;
  const int head = r / params.seqlen_q;
  const int q_row = r - head * params.seqlen_q;

  if (tidx == 0) {
    dev::st_shared(split_range, dev::ld_global(params.num_splits_ptr + batch_idx));
    dev::st_shared(split_range + 1, dev::ld_global(params.num_splits_ptr + batch_idx + 1));
  }
  dev::sync_threads();
  const int first_split_row = dev::ld_shared(split_range);
  const int split_end = dev::ld_shared(split_range + 1);
  const int64_t num_pieces = int64_t(split_end) - first_split_row;
  // The split kernel wrote the rows of a single-piece sequence itself.
  if (num_pieces == 1) return;
  Element* out = reinterpret_cast<Element*>(params.o_ptr) +
                 index_t(batch_idx) * params.o_batch_stride + index_t(q_row) * params.o_row_stride +
                 index_t(head) * params.o_head_stride + 4 * tidx;
  // Split counts that place the pieces outside the partial buffers, or more
  // pieces than this variant merges: the row is flagged.
  dev::U32x2* const lse_pairs = reinterpret_cast<dev::U32x2*>(params.lse_accum_ptr);
  if (first_split_row < 0 || num_pieces < 1 || num_pieces > kMaxSplits ||
      split_end > params.batch_size + params.num_partitions) {
    // More pieces than this variant merges, inside the buffers: their slots
    // are consumed all the same (a later replay must not find them stamped).
    if (tidx < 32 && first_split_row >= 0 && num_pieces > kMaxSplits &&
        split_end <= params.batch_size + params.num_partitions) {
      for (int s = first_split_row + tidx; s < split_end; s += 32)
        take_partial_lse(lse_pairs + index_t(s) * rows_per_seq + r, params.partial_stamp);
    }
    if (tidx == 0)
      dev::st_global(reinterpret_cast<float*>(params.lse_ptr) + block, detail::nan_flag());
    dev::st_global(reinterpret_cast<dev::U32x2*>(out),
                   dev::U32x2{dev::pack2<Element>(detail::nan_flag(), detail::nan_flag()),
                              dev::pack2<Element>(detail::nan_flag(), detail::nan_flag())});
    return;
  }
  const int actual_num_splits = int(num_pieces);

  if (tidx < 32) {
    float lse_vals[kLsePerLane];
    float max_lse = -detail::kInfinity;
#pragma unroll
    for (int k = 0; k < kLsePerLane; ++k) {
      const int s = tidx + 32 * k;
      lse_vals[k] =
          s < actual_num_splits
              ? take_partial_lse(lse_pairs + (index_t(first_split_row) + s) * rows_per_seq + r,
                                 params.partial_stamp)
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
