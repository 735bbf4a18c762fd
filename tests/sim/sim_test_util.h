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

// Runs a launch expected to fault; returns the message.
inline std::string fault_of(sim::Dim3 grid, sim::Dim3 block, size_t smem,
                            const std::function<void()>& body, const char* name = "test_kernel",
                            const void* func = nullptr) {
  try {
    run(grid, block, smem, body, name, func);
  } catch (const sim::Fault& f) {
    return f.what();
  }
  return "";
}

}  // namespace simtest
