#pragma once
// The stream type host code hands to the launchers.

#if !defined(KAVRO_EMULATED)
#include <cuda_runtime_api.h>
namespace kavro {
namespace dev {
using Stream = cudaStream_t;
}  // namespace dev
}  // namespace kavro
#else
namespace kavro {
namespace dev {
using Stream = void*;  // the emulator runs launches at once
}  // namespace dev
}  // namespace kavro
#endif
