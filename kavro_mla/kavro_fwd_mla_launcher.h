#pragma once
// The launcher of the split and combine kernels: kernel names for the
// launch log, the combine bucket dispatch, and the launch checks.

#include <cstddef>
#include <string>
#include <utility>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_fwd_mla_combine.h"
#include "kavro_mla/kavro_fwd_mla_split_kernel.h"
#include "kavro_mla/kavro_fwd_mla_traits.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_params.h"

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

// Name of a split kernel of a key format (kavro::Cache_16bit, kavro::Cache_fp8).
template <typename Format, typename Kernel_traits, bool Is_causal>
const char* kavro_split_kernel_name() {
  static const std::string name = std::string(Format::kName) + "<" +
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
      {kCombineThreads, 1, 1}, 0, stream, params);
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

// The launch checks print fixed places of the kernel unit, which callers
// match on: kavro_mla/kavro_fwd_mla_kernel, lines 599 and 600 in
// run_kavro_split_kernel, 577, 582 and 585 in run_kavro_split_launch, 588
// and 593 in run_kavro_combine_step (tests/test_fatal_paths.py). A #line
// before each check gives it its place; the #line after it gives the rest
// of this file its own name and lines again (tests/test_diagnostics.py).

// Queues the combine kernel of the record's bucket after a split kernel of
// the same record.
template <typename Kernel_traits>
void run_kavro_combine_step(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  const unsigned combine_grid = unsigned(params.batch_size * params.num_heads * params.seqlen_q);
  if (!run_kavro_combine_bucket<Kernel_traits>(params, stream, combine_grid,
                                               std::make_index_sequence<kNumCombineBuckets>{})) {
#line 588 "kavro_mla/kavro_fwd_mla_kernel"
    KAVRO_HOST_ASSERT(false);
#line 94 "kavro_mla/kavro_fwd_mla_launcher.h"
  }
#line 593 "kavro_mla/kavro_fwd_mla_kernel"
  KAVRO_CHECK_CUDA_LAST_ERROR();
#line 98 "kavro_mla/kavro_fwd_mla_launcher.h"
}

template <typename Format, typename Kernel_traits, typename SharedStorage>
void run_kavro_split_launch(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
#line 577 "kavro_mla/kavro_fwd_mla_kernel"
  KAVRO_HOST_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
#line 105 "kavro_mla/kavro_fwd_mla_launcher.h"
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto kernel = params.is_causal ? Format::template kernel<Kernel_traits, true>()
                                 : Format::template kernel<Kernel_traits, false>();
  const char* name = params.is_causal ? kavro_split_kernel_name<Format, Kernel_traits, true>()
                                      : kavro_split_kernel_name<Format, Kernel_traits, false>();
  constexpr int smem_size = int(sizeof(SharedStorage));
  kavro::dev::set_max_dynamic_smem(kernel, smem_size);
#line 582 "kavro_mla/kavro_fwd_mla_kernel"
  KAVRO_CHECK_CUDA_LAST_ERROR();
#line 115 "kavro_mla/kavro_fwd_mla_launcher.h"
  kavro::dev::launch(
      kernel, name,
      {unsigned(num_m_block), unsigned(params.num_heads), unsigned(params.num_partitions)},
      {unsigned(Kernel_traits::kNThreads), 1, 1}, smem_size, stream, params);
#line 585 "kavro_mla/kavro_fwd_mla_kernel"
  KAVRO_CHECK_CUDA_LAST_ERROR();
#line 122 "kavro_mla/kavro_fwd_mla_launcher.h"
}

// Queues the split kernel of key format Format (kavro::Cache_16bit,
// kavro::Cache_fp8) for queries and outputs of element type T; its record
// checks first (Format::check_record: the format's own).
template <typename T, typename Format>
void run_kavro_split_kernel(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  static_assert(kHeadSizeV == 512, "the check below names the value head size");
#line 599 "kavro_mla/kavro_fwd_mla_kernel"
  KAVRO_HOST_ASSERT(params.d_v == 512);
  KAVRO_HOST_ASSERT(params.k_ptr == params.v_ptr);
#line 134 "kavro_mla/kavro_fwd_mla_launcher.h"
  Format::check_record(params);
  using Kernel_traits = Kavro_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kTokensPerBlock,
                                                    kSplitThreads / 32, T, kHeadSizeV>;
  run_kavro_split_launch<Format, Kernel_traits, kavro::SharedStorageMLA<Kernel_traits>>(params,
                                                                                        stream);
}

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  static_assert(Headdim == kHeadSizeQK, "query/key head size 576");
  run_kavro_split_kernel<T, kavro::Cache_16bit>(params, stream);
  run_mha_combine_mla<T>(params, stream);
}

// The combine step alone, for the split kernels of other units (FP8 caches);
// instantiated once per element type with the 16-bit split kernels.
template <typename T>
void run_mha_combine_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream) {
  using Kernel_traits = Kavro_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kTokensPerBlock,
                                                    kSplitThreads / 32, T, kHeadSizeV>;
  run_kavro_combine_step<Kernel_traits>(params, stream);
}
