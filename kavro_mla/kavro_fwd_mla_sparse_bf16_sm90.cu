// Sparse decoding kernels for cutlass::bfloat16_t queries and outputs, over a
// 16-bit cache and over an FP8 cache with per-tile scales (the combine
// kernels are those of kavro_fwd_mla_bf16_sm90).
#include "kavro_mla/kavro_fwd_mla_sparse_kernel.h"

template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, false>(Kavro_fwd_mla_params& params,
                                                              kavro::dev::Stream stream);
template void run_mha_fwd_sparse_mla<cutlass::bfloat16_t, true>(Kavro_fwd_mla_params& params,
                                                             kavro::dev::Stream stream);
