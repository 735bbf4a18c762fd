// Test-only operators of the emulated library: the properties of the emulated
// device and the emulator's launch log and checks.
#include <torch/library.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <sstream>
#include <string>

#include "kavro_mla/kavro_device.h"
#include "kavro_mla/kavro_launchers.h"
#include "kavro_mla/kavro_mla_api.h"
#include "kavro_mla/kavro_platform.h"
#include "sim/sim.h"
#include "torch-ext/registration.h"

namespace {

kavro::platform::Device_props& emulated_device_at(int64_t index) {
  TORCH_CHECK(index >= 0 && index < kavro::platform::kEmulatedDevices,
              "the emulated platform has devices 0 and 1, got ", index);
  return kavro::platform::emulated_devices[index];
}

// The properties device `index` reports (device 1 holds the tensors
// emulator_tensor_on_device makes, device 0 every other one).
void set_emulated_device(int64_t multiprocessor_count, int64_t major, int64_t minor,
                         int64_t index) {
  emulated_device_at(index) = {static_cast<int>(multiprocessor_count), static_cast<int>(major),
                               static_cast<int>(minor)};
}

// The properties set_emulated_device last set: multiprocessor count, major, minor.
std::vector<int64_t> emulated_device(int64_t index) {
  const kavro::platform::Device_props& d = emulated_device_at(index);
  return {d.multiprocessor_count, d.major, d.minor};
}

// The calling thread's current emulated device (torch.cuda.set_device).
void emulator_set_current_device(int64_t index) {
  emulated_device_at(index);
  kavro::platform::emulated_current_device = static_cast<int>(index);
}
int64_t emulator_current_device() { return kavro::platform::emulated_current_device; }

// A copy of `t` (contiguous, same dtype and values) on emulated device
// `index`: its storage, and every view of it, counts as that device's until
// it is released. The memory is 256-byte aligned, as the CUDA allocator's.
at::Tensor emulator_tensor_on_device(const at::Tensor& t, int64_t index) {
  emulated_device_at(index);
  TORCH_CHECK(t.is_cpu(),
              "emulator_tensor_on_device: t must be a CPU tensor (the emulated "
              "device's memory), got ",
              t.device());
  const at::Tensor src = t.contiguous();
  const size_t bytes = (std::max<size_t>(src.nbytes(), 1) + 255) / 256 * 256;
  void* data = std::aligned_alloc(256, bytes);
  TORCH_CHECK(data != nullptr, "emulator_tensor_on_device: out of memory");
  std::memcpy(data, src.data_ptr(), src.nbytes());
  kavro::platform::place_on_device(data, static_cast<int>(index));
  return at::from_blob(
      data, src.sizes(), src.strides(),
      [](void* p) {
        kavro::platform::place_on_device(p, 0);
        std::free(p);
      },
      src.options());
}

// The emulated device of a tensor as the host operators see it (-1: not a
// device tensor).
int64_t emulator_device_of(const at::Tensor& t) { return kavro::platform::device_index(t); }

// While enabled, tensors of another device (meta) reach the host functions,
// so that their device checks can be exercised. The kernels registered here
// take the place of any Meta kernel registered before (the fake
// implementations of the tracing layer) and give it back when disabled.
std::unique_ptr<torch::Library> host_kernels_for_meta;

void emulator_host_kernels_for_meta(bool enabled) {
  if (!enabled) {
    host_kernels_for_meta.reset();
    return;
  }
  if (host_kernels_for_meta) return;
  auto lib = std::make_unique<torch::Library>(torch::Library::IMPL, "_kavro_mla_emu",
                                              c10::DispatchKey::Meta, __FILE__, __LINE__);
  lib->impl("get_mla_metadata", &get_mla_metadata);
  lib->impl("mha_fwd_kvcache_mla", &mha_fwd_kvcache_mla);
  lib->impl("get_mla_metadata_out", &get_mla_metadata_out);
  lib->impl("mha_fwd_kvcache_mla_out", &mha_fwd_kvcache_mla_out);
  lib->impl("mha_fwd_kvcache_mla_fp8", &mha_fwd_kvcache_mla_fp8);
  lib->impl("mha_fwd_kvcache_mla_fp8_out", &mha_fwd_kvcache_mla_fp8_out);
  lib->impl("mha_fwd_sparse_mla", &mha_fwd_sparse_mla);
  lib->impl("mha_fwd_sparse_mla_out", &mha_fwd_sparse_mla_out);
  host_kernels_for_meta = std::move(lib);
}

std::string json_string(const std::string& s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\t':
        out << "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out << buf;
        } else {
          out << c;
        }
    }
  }
  out << '"';
  return out.str();
}

// Every launch since the log was last cleared, as a JSON array.
std::string emulator_launch_log() {
  std::ostringstream out;
  out << '[';
  bool first = true;
  for (const sim::LaunchRecord& r : sim::launch_log()) {
    if (!first) out << ',';
    first = false;
    out << "{\"kernel\":" << json_string(r.kernel_name) << ",\"grid\":[" << r.grid.x << ','
        << r.grid.y << ',' << r.grid.z << "],\"block\":[" << r.block.x << ',' << r.block.y << ','
        << r.block.z << "],\"dynamic_smem\":" << r.dynamic_smem_bytes << ",\"error\":" << r.error
        << ",\"global_load_bytes\":" << r.counters.global_load_bytes
        << ",\"global_store_bytes\":" << r.counters.global_store_bytes
        << ",\"cp_async_bytes\":" << r.counters.cp_async_bytes
        << ",\"mma_ops\":" << r.counters.mma_ops << ",\"mma_flops\":" << r.counters.mma_flops
        << ",\"ptx_instructions\":" << r.counters.ptx_instructions
        << ",\"printf\":" << json_string(r.printf_output) << ",\"fault\":" << json_string(r.fault)
        << '}';
  }
  out << ']';
  return out.str();
}

void emulator_clear_launch_log() { sim::clear_launch_log(); }

// torch.cuda.synchronize() on the emulated device: a device error left by an
// earlier kernel is raised here as PyTorch raises a CUDA error (and stays: the
// device is unusable until emulator_reset_device).
void emulator_synchronize() {
  const int error = sim::device_synchronize();
  if (error == sim::kSuccess) return;
  const std::string detail = sim::device_error_detail();
  TORCH_CHECK(false, "CUDA error: ", sim::error_string(error),
              "\nCUDA kernel errors might be asynchronously reported at some other API call, so "
              "the stacktrace below might be incorrect.",
              detail.empty() ? std::string() : "\nEmulator: " + detail);
}

// A fresh emulated device context, as a new process would get.
void emulator_reset_device() { sim::device_reset(); }

void emulator_set_checks(bool enabled) { sim::set_checks(enabled); }

void emulator_set_worker_threads(int64_t n) { sim::set_worker_threads(static_cast<int>(n)); }

// Another library's launch whose error nobody queried: a refused
// configuration (an empty grid) leaves the runtime's last error set for the
// next runtime error query of the calling thread.
void emulator_unchecked_refused_launch() {
  sim::launch(reinterpret_cast<const void*>(&emulator_unchecked_refused_launch),
              "other_library_kernel", sim::Dim3{0, 1, 1}, sim::Dim3{32, 1, 1}, 0, [] {});
}

// Another stream writing `target` while the next kernels run: after the
// after_loads-th global load from the storage of `target`, the bytes of
// `contents` are copied into it (a contiguous tensor of the same size).
void emulator_write_after_loads(const at::Tensor& target, int64_t after_loads,
                                const at::Tensor& contents) {
  TORCH_CHECK(target.is_contiguous() && contents.is_contiguous() &&
                  target.nbytes() == contents.nbytes() && after_loads > 0,
              "emulator_write_after_loads: contiguous tensors of one size and a positive count");
  const at::Storage storage = target.storage();
  at::Tensor dst = target, src = contents.clone();
  sim::set_concurrent_writer(storage.data(), storage.nbytes(), uint64_t(after_loads), [dst, src] {
    std::memcpy(dst.data_ptr(), src.data_ptr(), src.nbytes());
  });
}

// Disarms the writer; whether it was still waiting (had not written).
bool emulator_clear_writer() { return sim::clear_concurrent_writer(); }

// The metadata launcher called directly, past the operator's checks, so that
// the launcher's own guard and the kernel's final check can be exercised; a
// batch_size of 0 or more replaces the length of seqlens_k in the record (a
// record the operator would never build).
std::vector<at::Tensor> emulator_metadata_func(const at::Tensor& seqlens_k, int64_t num_partitions,
                                               int64_t batch_size) {
  auto options = seqlens_k.options();
  at::Tensor meta =
      at::empty({std::max<int64_t>(num_partitions, 0), TileSchedulerMetaDataSize}, options);
  at::Tensor splits = at::empty({seqlens_k.size(0) + 1}, options);
  kavro::platform::Exposed_tensors exposed;
  exposed.add(seqlens_k);
  exposed.add(meta);
  exposed.add(splits);
  Mla_metadata_params params = {};
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.tile_scheduler_metadata_ptr = meta.data_ptr<int>();
  params.num_splits_ptr = splits.data_ptr<int>();
  params.batch_size = static_cast<int>(batch_size >= 0 ? batch_size : seqlens_k.size(0));
  params.tokens_per_block = 64;
  params.overhead_blocks = 5;
  params.num_partitions = static_cast<int>(num_partitions);
  get_mla_metadata_func(params, nullptr);
  return {meta, splits};
}

// The launch plan called with a minimal record whose plan rows are all empty
// (no block has work), so that the launcher's invariants can be exercised.
void emulator_launch_plan(int64_t d_v, int64_t page_block_size, bool same_kv,
                          int64_t num_partitions, bool is_causal) {
  auto i32 = at::TensorOptions().dtype(at::kInt);
  at::Tensor q = at::zeros({1, 1, 1, kHeadSizeQK}, at::kBFloat16);
  at::Tensor k = at::zeros({1, kTokensPerBlock, 1, kHeadSizeQK}, at::kBFloat16);
  at::Tensor plan =
      at::zeros({std::max<int64_t>(num_partitions, 0), TileSchedulerMetaDataSize}, i32);
  plan.select(1, 0).fill_(1);  // first_seq = batch_size: no work
  at::Tensor splits = at::tensor({0, 1}, i32);
  at::Tensor seqlens = at::tensor({0}, i32);
  at::Tensor table = at::zeros({1, 1}, i32);
  at::Tensor out = at::empty({1, 1, 1, kHeadSizeV}, at::kBFloat16);
  at::Tensor lse = at::empty({1, 1, 1}, at::kFloat);
  at::Tensor accum = at::empty({1 + std::max<int64_t>(num_partitions, 0), kHeadSizeV}, at::kFloat);
  kavro::platform::Exposed_tensors exposed;
  for (const at::Tensor* t : {&q, &k, &plan, &splits, &seqlens, &table, &out, &lse, &accum})
    exposed.add(*t);
  Kavro_fwd_mla_params params = {};
  params.batch_size = 1;
  params.seqlen_q = 1;
  params.d_qk = kHeadSizeQK;
  params.d_v = static_cast<int>(d_v);
  params.num_heads = 1;
  params.heads_ratio = 1;
  params.num_heads_per_head_k = 1;
  params.is_causal = is_causal;
  params.softmax_scale = 1.f;
  params.softmax_scale_log2 = 1.f;
  params.seqlens_k_ptr = seqlens.data_ptr<int>();
  params.q_ptr = q.data_ptr();
  params.k_ptr = k.data_ptr();
  params.v_ptr = same_kv ? k.data_ptr() : q.data_ptr();
  params.o_ptr = out.data_ptr();
  params.lse_ptr = lse.data_ptr();
  params.block_table_ptr = table.data_ptr<int>();
  params.page_block_size = static_cast<int>(page_block_size);
  params.tile_scheduler_metadata_ptr = plan.data_ptr<int>();
  params.num_partitions = static_cast<int>(num_partitions);
  params.num_splits_ptr = splits.data_ptr<int>();
  params.lse_accum_ptr = accum.data_ptr();
  params.o_accum_ptr = accum.data_ptr();
  params.num_blocks = 1;
  params.max_num_blocks_per_seq = 1;
  run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadSizeQK>(params, nullptr);
}

// The kernels' widening of e4m3 codes (uint8, an even count) to bfloat16 or
// float16 elements, through the device layer's primitive as the FP8 kernels
// call it.
at::Tensor emulator_widen_e4m3(const at::Tensor& codes, bool to_bf16) {
  TORCH_CHECK(codes.dtype() == at::kByte && codes.numel() % 2 == 0,
              "codes must be uint8 with an even count");
  const at::Tensor c = codes.contiguous();
  at::Tensor out = at::empty({c.numel()}, c.options().dtype(to_bf16 ? at::kBFloat16 : at::kHalf));
  const uint8_t* src = c.data_ptr<uint8_t>();
  auto* dst = reinterpret_cast<uint32_t*>(out.data_ptr());
  for (int64_t i = 0; i < c.numel() / 2; ++i) {
    const uint16_t pair = uint16_t(src[2 * i] | (src[2 * i + 1] << 8));
    dst[i] = to_bf16 ? kavro::dev::widen_e4m3x2<cutlass::bfloat16_t>(pair)
                     : kavro::dev::widen_e4m3x2<cutlass::half_t>(pair);
  }
  return out.view(codes.sizes());
}

}  // namespace

KAVRO_TORCH_LIBRARY_FRAGMENT(KAVRO_OPS_NAMESPACE, ops) {
  ops.def(
      "set_emulated_device(int multiprocessor_count=132, int major=9, int minor=0, int index=0) "
      "-> ()",
      &set_emulated_device);
  ops.def("emulated_device(int index=0) -> int[]", &emulated_device);
  ops.def("emulator_set_current_device(int index) -> ()", &emulator_set_current_device);
  ops.def("emulator_current_device() -> int", &emulator_current_device);
  ops.def("emulator_tensor_on_device(Tensor t, int index) -> Tensor", &emulator_tensor_on_device);
  ops.def("emulator_device_of(Tensor t) -> int", &emulator_device_of);
  ops.def("emulator_host_kernels_for_meta(bool enabled) -> ()", &emulator_host_kernels_for_meta);
  ops.def("emulator_launch_log() -> str", &emulator_launch_log);
  ops.def("emulator_clear_launch_log() -> ()", &emulator_clear_launch_log);
  ops.def("emulator_synchronize() -> ()", &emulator_synchronize);
  ops.def("emulator_reset_device() -> ()", &emulator_reset_device);
  ops.def("emulator_set_checks(bool enabled) -> ()", &emulator_set_checks);
  ops.def("emulator_set_worker_threads(int n) -> ()", &emulator_set_worker_threads);
  ops.def("emulator_unchecked_refused_launch() -> ()", &emulator_unchecked_refused_launch);
  ops.def("emulator_write_after_loads(Tensor target, int after_loads, Tensor contents) -> ()",
          &emulator_write_after_loads);
  ops.def("emulator_clear_writer() -> bool", &emulator_clear_writer);
  ops.def(
      "emulator_metadata_func(Tensor seqlens_k, int num_partitions, int batch_size=-1) -> Tensor[]",
      &emulator_metadata_func);
  ops.def(
      "emulator_launch_plan(int d_v, int page_block_size, bool same_kv, int num_partitions, bool "
      "is_causal) -> ()",
      &emulator_launch_plan);
  ops.def("emulator_widen_e4m3(Tensor codes, bool to_bf16) -> Tensor", &emulator_widen_e4m3);
}
