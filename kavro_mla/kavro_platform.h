#pragma once
// What the host operators need from the device platform: which tensors count
// as device tensors, the properties of the current device, the device guard
// and the current stream. The product build takes them from PyTorch's CUDA
// layer; the emulated build from the emulated device, where CPU tensors play
// the device's tensors.

#include <ATen/ATen.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavro_mla/kavro_device.h"

#if defined(KAVRO_EMULATED)
#include "sim/sim.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime_api.h>
#endif

namespace kavro {
namespace platform {

struct Device_props {
  int multiprocessor_count;
  int major;
  int minor;
};

#if defined(KAVRO_EMULATED)

// The emulated platform has two devices: the CPU tensors are device 0's
// unless a test placed their storage on device 1; either can be made current,
// so that tests can tell the device of the tensors from the current one.
constexpr int kEmulatedDevices = 2;
// Properties each emulated device reports (set by set_emulated_device).
inline Device_props emulated_devices[kEmulatedDevices] = {{132, 9, 0}, {132, 9, 0}};
// The calling thread's current device (cudaSetDevice is per thread as well).
inline thread_local int emulated_current_device = 0;

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }

// Storages that tests have placed on emulated device 1 (emulator_place_on_device):
// CPU tensors all, the placement tells the two devices apart.
inline std::mutex emulated_placement_mutex;
inline std::unordered_set<const void*> emulated_device_1_storages;

// The emulated device of a device tensor (0 unless placed on 1).
inline int emulated_device_of(const at::Tensor& t) {
  if (!t.defined() || !t.has_storage() || !is_device_tensor(t)) return 0;
  std::lock_guard<std::mutex> lock(emulated_placement_mutex);
  return emulated_device_1_storages.count(t.storage().data()) ? 1 : 0;
}

inline bool same_device(const at::Tensor& a, const at::Tensor& b) {
  return a.device() == b.device() && emulated_device_of(a) == emulated_device_of(b);
}

// As PyTorch prints the device, and which emulated device a placed one is.
inline std::string device_name(const at::Tensor& t) {
  std::string name = c10::str(t.device());
  if (emulated_device_of(t) != 0) name += " (emulated device 1)";
  return name;
}

inline Device_props current_device_props() { return emulated_devices[emulated_current_device]; }

// Makes the device of `t` current for the scope when `t` is a device tensor
// (another tensor leaves the current device as it is); restores the previous
// current device at exit.
struct Device_guard {
  int previous = emulated_current_device;
  explicit Device_guard(const at::Tensor& t) {
    if (t.defined() && is_device_tensor(t)) emulated_current_device = emulated_device_of(t);
  }
  ~Device_guard() { emulated_current_device = previous; }
  Device_guard(const Device_guard&) = delete;
  Device_guard& operator=(const Device_guard&) = delete;
};

inline dev::Stream current_stream() { return nullptr; }

// Makes the storage of the call's tensors reachable for the emulated kernels
// (every other global access is reported) for the lifetime of the scope.
struct Exposed_tensors {
  std::vector<const void*> ranges;
  void add(const at::Tensor& t) {
    if (!t.defined() || !t.has_storage() || t.storage().nbytes() == 0) return;
    const void* base = t.storage().data();
    for (const void* seen : ranges) {
      if (seen == base) return;
    }
    ::sim::register_global(base, t.storage().nbytes());
    ranges.push_back(base);
  }
  ~Exposed_tensors() {
    for (const void* base : ranges) ::sim::unregister_global(base);
  }
};

#else

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

inline bool same_device(const at::Tensor& a, const at::Tensor& b) {
  return a.device() == b.device();
}

inline std::string device_name(const at::Tensor& t) { return c10::str(t.device()); }

// Properties of the calling thread's current CUDA device.
inline Device_props current_device_props() {
#if CUDART_VERSION >= 13000
  // PyTorch's cached cudaDeviceProp is laid out by the CUDA 12 runtime it was
  // built with; newer runtime headers lay the record out differently (the
  // multiprocessor count moved), so read the values through the runtime's
  // attribute query, whose enumerators are stable.
  int device = 0;
  int sm_count = 0, major = 0, minor = 0;
  C10_CUDA_CHECK(cudaGetDevice(&device));
  C10_CUDA_CHECK(cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, device));
  C10_CUDA_CHECK(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device));
  C10_CUDA_CHECK(cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device));
  return {sm_count, major, minor};
#else
  const cudaDeviceProp* props = at::cuda::getCurrentDeviceProperties();
  return {props->multiProcessorCount, props->major, props->minor};
#endif
}

// Makes the device of `t` current for the scope when `t` is a CUDA tensor
// (another tensor leaves the current device as it is). The previous device is
// restored at exit; a failure there is cleared and warned about ("CUDA
// warning: ..."), as PyTorch's guards do.
struct Device_guard {
  c10::cuda::OptionalCUDAGuard guard;
  explicit Device_guard(const at::Tensor& t) {
    if (t.defined() && t.is_cuda()) guard.set_device(t.device());
  }
};

inline dev::Stream current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

struct Exposed_tensors {
  void add(const at::Tensor&) {}
};

#endif

}  // namespace platform
}  // namespace kavro
