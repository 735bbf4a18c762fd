#pragma once
// Launchers the host operators hand their records to. Free of PyTorch, so the
// kernel units compile without it.

#include "kavro_mla/kavro_stream.h"
#include "kavro_mla/kavro_mla_params.h"

// Queues the metadata kernel (kavro_fwd_mla_metadata).
void get_mla_metadata_func(Mla_metadata_params& params, kavro::dev::Stream stream);

// Queues the split-KV and combine kernels (kavro_fwd_mla_kernel).
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream);

// Queues the combine kernel of element type T for a record whose split
// kernel has run (defined with the 16-bit split kernels of T, so that each
// combine kernel exists once in the library).
template <typename T>
void run_mha_combine_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream);

// Queues the split-KV kernel over an FP8 (e4m3) key cache for queries and
// outputs of element type T, then the combine kernel of T
// (kavro_fwd_mla_fp8_*_sm90).
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla_fp8(Kavro_fwd_mla_params& params, kavro::dev::Stream stream);

// Sparse decoding (kavro_fwd_mla_sparse_kernel.h): kFp8Tiles selects the
// cache of e4m3 codes with per-tile scales over the 16-bit cache.
template <typename T, bool kFp8Tiles>
void run_mha_fwd_sparse_mla(Kavro_fwd_mla_params& params, kavro::dev::Stream stream);
