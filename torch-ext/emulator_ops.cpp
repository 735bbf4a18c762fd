// Test-only operators of the emulated library: the properties of the emulated
// device and the emulator's launch log and checks.
#include <torch/library.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "kavro_mla/kavro_platform.h"
#include "sim/sim.h"
#include "torch-ext/registration.h"

namespace {

void set_emulated_device(int64_t multiprocessor_count, int64_t major, int64_t minor) {
  kavro::platform::emulated_device = {static_cast<int>(multiprocessor_count),
                                      static_cast<int>(major), static_cast<int>(minor)};
}

std::string json_string(const std::string& s) {
  std::ostringstream out;
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out << "\\\""; break;
      case '\\': out << "\\\\"; break;
      case '\n': out << "\\n"; break;
      case '\t': out << "\\t"; break;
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
        << ",\"printf\":" << json_string(r.printf_output) << '}';
  }
  out << ']';
  return out.str();
}

void emulator_clear_launch_log() { sim::clear_launch_log(); }

void emulator_set_checks(bool enabled) { sim::set_checks(enabled); }

void emulator_set_worker_threads(int64_t n) { sim::set_worker_threads(static_cast<int>(n)); }

}  // namespace

KAVRO_TORCH_LIBRARY_FRAGMENT(KAVRO_OPS_NAMESPACE, ops) {
  ops.def("set_emulated_device(int multiprocessor_count=132, int major=9, int minor=0) -> ()",
          &set_emulated_device);
  ops.def("emulator_launch_log() -> str", &emulator_launch_log);
  ops.def("emulator_clear_launch_log() -> ()", &emulator_clear_launch_log);
  ops.def("emulator_set_checks(bool enabled) -> ()", &emulator_set_checks);
  ops.def("emulator_set_worker_threads(int n) -> ()", &emulator_set_worker_threads);
}
