#pragma once
// Helpers shared by the emulator tests.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sim/sim.h"

namespace simtest {

// Launches `body` as kernel `name`; `func` keys the function attributes.
inline void run(sim::Dim3 grid, sim::Dim3 block, size_t smem, const std::function<void()>& body,
                const char* name = "test_kernel", const void* func = nullptr) {
  static int default_func;
  sim::launch(func ? func : &default_func, name, grid, block, smem, body);
}

inline int tid() { return int(sim::thread_idx().x); }

// A launch that ended in a device error: the error the next synchronise
// reported and the emulator's account of the fault.
struct DeviceFault {
  int error = sim::kSuccess;
  std::string detail;
};

// Runs a launch expected to end in a device error. The launch itself reports
// nothing (the error is asynchronous); the next synchronise does. Resets the
// device afterwards.
inline DeviceFault device_fault_of(sim::Dim3 grid, sim::Dim3 block, size_t smem,
                                   const std::function<void()>& body,
                                   const char* name = "test_kernel", const void* func = nullptr) {
  run(grid, block, smem, body, name, func);
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  DeviceFault f;
  f.error = sim::device_synchronize();
  f.detail = sim::device_error_detail();
  sim::device_reset();
  return f;
}

// Runs a launch expected to fault; returns the message of the emulator fault
// or the emulator's account of the device error (the device is reset).
inline std::string fault_of(sim::Dim3 grid, sim::Dim3 block, size_t smem,
                            const std::function<void()>& body, const char* name = "test_kernel",
                            const void* func = nullptr) {
  try {
    const DeviceFault f = device_fault_of(grid, block, smem, body, name, func);
    return f.detail;
  } catch (const sim::Fault& f) {
    return f.what();
  }
}

// Every test starts on a fresh device, as a new process would.
struct ResetDeviceBetweenTests : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { sim::device_reset(); }
};
inline const bool kResetDeviceBetweenTests = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ResetDeviceBetweenTests);
  return true;
}();

}  // namespace simtest
