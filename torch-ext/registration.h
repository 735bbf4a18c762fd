#pragma once
// Operator namespace and dispatch key of the library being built: the product
// library registers for CUDA tensors, the emulated test library for the CPU
// tensors that stand for the emulated device's memory, and the package's CPU
// kernels (the emulated build with KAVRO_CPU_KERNELS) for CPU tensors under
// the product's own namespace.

#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>
#include <torch/types.h>  // torch::kCPU, torch::kCUDA

#include <string>
#include <utility>

#if defined(KAVRO_EMULATED) && defined(KAVRO_CPU_KERNELS)
#define KAVRO_OPS_NAMESPACE _kavro_mla_9e4c0d2
#define KAVRO_OPS_DISPATCH_KEY c10::DispatchKey::CPU
#elif defined(KAVRO_EMULATED)
#define KAVRO_OPS_NAMESPACE _kavro_mla_emu
#define KAVRO_OPS_DISPATCH_KEY c10::DispatchKey::CPU
#else
#define KAVRO_OPS_NAMESPACE _kavro_mla_9e4c0d2
#define KAVRO_OPS_DISPATCH_KEY c10::DispatchKey::CUDA
#endif

#define KAVRO_TORCH_LIBRARY_FRAGMENT(ns, m) TORCH_LIBRARY_FRAGMENT(ns, m)

#if defined(KAVRO_CPU_KERNELS)
namespace kavro {

// The operator block of the CPU kernels: the product library, when loaded
// (first: it owns the namespace), has defined the schemas, and a definition
// may not be repeated; on a machine without it (no CUDA) this library defines
// them. Either way it registers the CPU kernels only. Loading the product
// library after this one would define the schemas twice: load it first.
struct Cpu_kernels_library {
  torch::Library& lib;
  static std::string op_name(const char* schema) {
    const std::string s(schema);
    return s.substr(0, s.find('('));
  }
  static bool defined(const std::string& name) {
    return c10::Dispatcher::singleton().findSchema({"_kavro_mla_9e4c0d2::" + name, ""}).has_value();
  }
  void def(const char* schema) {
    if (!defined(op_name(schema))) lib.def(schema);
  }
  // An operator defined with its kernel for every backend (no tensors): the
  // product library's serves CPU callers as it is.
  template <class Fn>
  void def(const char* schema, Fn&& fn) {
    if (!defined(op_name(schema))) lib.def(schema, std::forward<Fn>(fn));
  }
  template <class Fn>
  void impl(const char* name, c10::DispatchKey key, Fn&& fn) {
    lib.impl(name, key, std::forward<Fn>(fn));
  }
};

}  // namespace kavro

#define KAVRO_TORCH_LIBRARY(ns, m)                                    \
  static void kavro_cpu_kernels_block(kavro::Cpu_kernels_library& m); \
  TORCH_LIBRARY_FRAGMENT(ns, kavro_cpu_fragment) {                    \
    kavro::Cpu_kernels_library block{kavro_cpu_fragment};             \
    kavro_cpu_kernels_block(block);                                   \
  }                                                                   \
  static void kavro_cpu_kernels_block(kavro::Cpu_kernels_library& m)
#else
// Expands the namespace macro before TORCH_LIBRARY pastes it into names.
#define KAVRO_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)
#endif
