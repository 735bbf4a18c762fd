#pragma once
// Operator namespace and dispatch key of the library being built: the product
// library registers for CUDA tensors, the emulated test library for the CPU
// tensors that stand for the emulated device's memory.

#include <torch/library.h>
#include <torch/types.h>  // torch::kCPU, torch::kCUDA

#if defined(KAVRO_EMULATED)
#define KAVRO_OPS_NAMESPACE _kavro_mla_emu
#define KAVRO_OPS_DISPATCH_KEY c10::DispatchKey::CPU
#else
#define KAVRO_OPS_NAMESPACE _kavro_mla_9e4c0d2
#define KAVRO_OPS_DISPATCH_KEY c10::DispatchKey::CUDA
#endif

// Expands the namespace macro before TORCH_LIBRARY pastes it into names.
#define KAVRO_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)
#define KAVRO_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)
