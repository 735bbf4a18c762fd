#pragma once
// The split kernel's epilogue: where a work item's results go, the output
// staging and the stores to the output or the partial buffers.

#include <cstdint>

#include <cute/tensor.hpp>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_fwd_mla_plan_walk.h"
#include "kavro_mla/kavro_fwd_mla_protocol.h"
#include "kavro_mla/kavro_mla_params.h"

namespace kavro {
namespace detail {

// ---------------------------------------------------------------- writing results
// Where a work item's results go: the output and log-sum-exp of the
// sequence (direct), or its split's slot of the partial buffers.
struct Result_slot {
  bool partial;
  bool writes;        // false: the split counts place the result nowhere
  int64_t slot_head;  // (sequence or split slot) x num_heads + head
  // Written beside each partial log-sum-exp: the call's stamp for a valid
  // piece, 0 for a flagged one (which the combine then neither merges nor
  // consumes: its slot range may be another sequence's).
  uint32_t stamp;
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
                                 Role role, const OutCoords& coords) {
    using T = typename Kernel_traits::template StagedType<kPartial>;
    using Staging = typename Kernel_traits::template StagingLayout<kPartial>;
    const int col0 = int(role) * Kernel_traits::kColsPerWarpgroup;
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

  // Both warpgroups: the staged tile to its buffer. The score warpgroup: the
  // log-sum-exp of rows r0 and r0 + 8 from the thread that holds column 0 of them.
  static KAVRO_DEVICE void write(const Kavro_fwd_mla_params& params, const char* staging,
                                 const Result_slot& slot, int batch_idx, int head, int m_block,
                                 int tidx, Role role, const OutCoords& coords,
                                 const float (&lse)[2]) {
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
    if (role == Role::kScore && cute::get<1>(coords(0)) == 0) {
      const int64_t row0 = slot.slot_head * params.seqlen_q;
#pragma unroll
      for (int half = 0; half < 2; ++half) {
        const int q_row =
            m_block * Kernel_traits::kBlockM +
            cute::get<0>(coords(cute::make_coord(cute::make_coord(0, half, 0), 0, 0)));
        if (q_row >= params.seqlen_q) continue;
        if (slot.partial) {
          // (log-sum-exp, stamp) in one 8-byte store: the combine reads them together.
          dev::st_global(reinterpret_cast<dev::U32x2*>(params.lse_accum_ptr) + row0 + q_row,
                         dev::U32x2{dev::bit_cast<uint32_t>(lse[half]), slot.stamp});
        } else {
          dev::st_global(reinterpret_cast<float*>(params.lse_ptr) + row0 + q_row, lse[half]);
        }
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
  slot.stamp = item.valid ? params.partial_stamp : 0u;
  return slot;
}

}  // namespace detail
}  // namespace kavro
