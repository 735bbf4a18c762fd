#pragma once
// A one-thread register file over a PTX snippet: declares a fixed register set
// (%r, %rd, %f, %fd, %rs, %p, 0..15 of each), parses the snippet as the body of
// a kernel, and runs its ALU instructions on the register file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bits.h"
#include "sim/ptx/ptx_ir.h"

namespace ptxtest {

inline uint32_t bits(float f) { return sim::as_u32(f); }
inline uint64_t bits(double d) { return sim::as_u64(d); }
inline float f32(uint32_t u) { return sim::as_f32(u); }
inline double f64(uint64_t u) { return sim::as_f64(u); }

// A PTX module around `body` (instructions, optionally labels).
inline std::string kernel_text(const std::string& body) {
  return ".version 9.0\n.target sm_90a\n.address_size 64\n\n"
         ".visible .entry t(\n\t.param .u64 t_param_0\n)\n{\n"
         "\t.reg .pred %p<16>;\n\t.reg .b16 %rs<16>;\n\t.reg .b32 %r<16>;\n"
         "\t.reg .b64 %rd<16>;\n\t.reg .f32 %f<16>;\n\t.reg .f64 %fd<16>;\n" +
         body + "\n}\n";
}

struct Harness {
  sim::ptx::Module mod;
  const sim::ptx::Kernel* k = nullptr;
  std::vector<uint64_t> r;

  explicit Harness(const std::string& body)
      : mod(sim::ptx::parse_module(kernel_text(body), "t.ptx")) {
    k = &mod.kernels.at(0);
    r = k->init;
  }
  uint32_t slot(const std::string& name) const {
    for (uint32_t i = 0; i < k->nslots; ++i)
      if (k->slot_name[i] == name) return i;
    ADD_FAILURE() << "no register " << name;
    return 0;
  }
  uint64_t& operator[](const std::string& name) { return r[slot(name)]; }
  // Runs the straight-line ALU code; every instruction must be an ALU form.
  void run() {
    for (const sim::ptx::Instr& in : k->code) {
      if (in.guard != sim::ptx::kNoGuard &&
          ((r[in.guard] & 1) != 0) == ((in.flags & sim::ptx::kGuardNeg) != 0))
        continue;
      ASSERT_TRUE(sim::ptx::exec_alu(in, r.data())) << sim::ptx::form_name(in) << " not executed";
    }
  }
};

}  // namespace ptxtest
