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
#include <unordered_map>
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

// The emulated platform has two devices. The CPU tensors are the device
// tensors: those of a storage placed on device 1 (place_on_device, what the
// test operator emulator_tensor_on_device makes) are device 1's, every other
// one is device 0's. Either device can be made current, so that tests can
// tell the device of the tensors from the current one and a call can mix
// tensors of both devices.
constexpr int kEmulatedDevices = 2;
// Properties each emulated device reports (set by set_emulated_device).
inline Device_props emulated_devices[kEmulatedDevices] = {{132, 9, 0}, {132, 9, 0}};
// The calling thread's current device (cudaSetDevice is per thread as well).
inline thread_local int emulated_current_device = 0;

inline bool is_device_tensor(const at::Tensor& t) { return t.is_cpu(); }

// Storages placed on a device other than 0, by data pointer (a storage is
// placed from its allocation to its release: its deleter removes it).
struct Placed_storages {
  std::mutex mu;
  std::unordered_map<const void*, int> device;  // guarded by mu
};
inline Placed_storages& placed_storages() {
  static Placed_storages p;
  return p;
}
inline void place_on_device(const void* storage_data, int index) {
  Placed_storages& p = placed_storages();
  std::lock_guard<std::mutex> lock(p.mu);
  if (index == 0)
    p.device.erase(storage_data);
  else
    p.device[storage_data] = index;
}

// The device index of a device tensor (-1 for any other tensor), as
// at::Tensor::get_device() gives it for a CUDA tensor.
inline int device_index(const at::Tensor& t) {
  if (!t.defined() || !is_device_tensor(t)) return -1;
  if (!t.has_storage()) return 0;
  Placed_storages& p = placed_storages();
  std::lock_guard<std::mutex> lock(p.mu);
  const auto it = p.device.find(t.storage().data());
  return it == p.device.end() ? 0 : it->second;
}

inline bool same_device(const at::Tensor& a, const at::Tensor& b) {
  return a.device() == b.device() && device_index(a) == device_index(b);
}

// As PyTorch prints the device, and which emulated device a placed one is.
inline std::string device_name(const at::Tensor& t) {
  std::string name = c10::str(t.device());
  const int index = device_index(t);
  if (index > 0) name += " (emulated device " + std::to_string(index) + ")";
  return name;
}

inline Device_props current_device_props() { return emulated_devices[emulated_current_device]; }

// Makes the device of `t` current for the scope when `t` is a device tensor
// (another tensor leaves the current device as it is); restores the previous
// current device at exit.
struct Device_guard {
  int previous = emulated_current_device;
  explicit Device_guard(const at::Tensor& t) {
    if (t.defined() && is_device_tensor(t)) emulated_current_device = device_index(t);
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

// The device index of a CUDA tensor (-1 for any other tensor).
inline int device_index(const at::Tensor& t) { return t.is_cuda() ? t.get_device() : -1; }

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
