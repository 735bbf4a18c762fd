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
