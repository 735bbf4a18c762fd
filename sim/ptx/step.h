#pragma once
// Pre-decoded steps: the common ALU and control forms of our kernels' PTX
// reduced to an opcode and register slots, executed without looking at the
// instruction record again. Movs, 32- and 64-bit integer arithmetic and
// logic, compares, selects, round-to-nearest .f32 arithmetic and the packing
// conversions make up most of the instructions executed; everything else is
// a Step::kGeneral (exec_alu_general()) or a Step::kExternal (memory and
// synchronisation, the executor's own switch).
//
// A step computes exactly what exec_alu_general() computes for its
// instruction (test_ptx_parse compares the two on every form of the
// product's PTX over edge values); exec_alu() runs the step when there is one.

#include <cstdint>

#include "sim/bits.h"
#include "sim/ptx/ptx_ir.h"

namespace sim {
namespace ptx {

struct Step {  // 24 bytes
  enum Code : uint8_t {
    kGeneral,   // exec_alu_general(instruction)
    kExternal,  // memory, synchronisation, calls: the executor
    kBra,       // pc = d
    kRet,       // ret, exit
    kChecked,   // names a register that may be read before written: the executor
                // checks it, then runs the instruction's own step
    kInflight,  // (Prepared::inflight_steps) names a register of an mma_async: while
                // an MMA of the thread is in flight the executor checks the access,
                // then runs the instruction's own step
    kMov32,     // d = a & 0xffffffff (also int to int conversions that keep 32 bits)
    kMov64,     // d = a
    kSext32,    // d = a sign-extended from 32 bits
    kAdd32,
    kSub32,
    kAdd64,
    kSub64,
    kMulLo32,
    kMulLo64,
    kMadLo32,
    kMulWideS32,
    kMulWideU32,
    kAnd32,
    kOr32,
    kXor32,
    kAnd64,
    kOr64,
    kXor64,
    kShl32,
    kShrU32,
    kShrS32,
    kShl64,
    kShrU64,
    kShrS64,
    kSetpS32,  // d = a cmp b (no boolean combination)
    kSetpU32,
    kSetpS64,
    kSetpU64,
    kSetpF32,
    kSelp,    // d = (c & 1) != neg ? a : b
    kAddF32,  // .rn (or no rounding modifier), no .ftz/.sat
    kSubF32,
    kMulF32,
    kFmaF32,  // fma.rn.f32
    kMaxF32,  // no .ftz, no .NaN
    kMinF32,
    kCvtBf16x2,  // cvt.rn.bf16x2.f32 d, a, b (a to the upper half)
    kCvtF16x2,   // cvt.rn.f16x2.f32
    kCount
  };
  Code code = kGeneral;
  Cmp cmp = Cmp::None;
  uint8_t neg = 0;                      // kSelp: the predicate is negated
  uint8_t guard_neg = 0;                // the guard is @!p
  uint32_t guard = kNoGuard;            // guard predicate slot
  uint32_t d = 0, a = 0, b = 0, c = 0;  // register slots (kBra: d the target)
};
static_assert(sizeof(Step) == 24, "a step is three words");

// The step of an instruction (kGeneral or kExternal when it has none).
Step decode_step(const Instr& in);

namespace step_detail {
constexpr uint32_t kNanF32 = 0x7fffffffu;  // the canonical NaN of a float result
constexpr uint16_t kNan16 = 0x7fff;

inline uint64_t f32_result(float x) { return x != x ? kNanF32 : as_u32(x); }

// min/max of two .f32: NaN only when both are; -0.0 below +0.0.
inline uint64_t f32_minmax(float a, float b, bool is_max) {
  const bool na = a != a, nb = b != b;
  if (na || nb) {
    if (na && nb) return kNanF32;
    return as_u32(na ? b : a);
  }
  if (a == b) {
    const bool sa = (as_u32(a) >> 31) != 0;
    return as_u32((is_max ? !sa : sa) ? a : b);
  }
  return as_u32(is_max ? (a > b ? a : b) : (a < b ? a : b));
}

// cvt.rn.bf16.f32 and cvt.rn.f16.f32 (canonical NaN).
inline uint32_t bf16_rn(float x) {
  const uint32_t u = as_u32(x);
  if ((u & 0x7fffffffu) > 0x7f800000u) return kNan16;
  return (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
}
inline uint32_t f16_rn(float x) {
  uint32_t f = as_u32(x);
  const uint32_t sign = (f >> 16) & 0x8000u;
  f &= 0x7fffffffu;
  uint32_t o;
  if (f >= 0x47800000u) {  // at least 2^16: infinity, or NaN
    o = f > 0x7f800000u ? kNan16 : 0x7c00u;
    return f > 0x7f800000u ? o : (o | sign);
  }
  if (f < 0x38800000u) {  // below 2^-14: the addition rounds to the subnormal grid
    const float sum = as_f32(f) + as_f32(0x3f000000u);
    o = as_u32(sum) - 0x3f000000u;
  } else {
    const uint32_t odd = (f >> 13) & 1u;
    f += 0xc8000fffu;  // rebias (15 - 127) << 23, plus the rounding bias
    f += odd;
    o = f >> 13;
  }
  return o | sign;
}

template <class T>
inline bool compare(Cmp c, T a, T b) {
  switch (c) {
    case Cmp::Eq:
      return a == b;
    case Cmp::Ne:
      return a != b;
    case Cmp::Lt:
    case Cmp::Lo:
      return a < b;
    case Cmp::Le:
    case Cmp::Ls:
      return a <= b;
    case Cmp::Gt:
    case Cmp::Hi:
      return a > b;
    case Cmp::Ge:
    case Cmp::Hs:
      return a >= b;
    default:
      return false;
  }
}

// PTX's ordered and unordered float comparisons (f32 and f64).
template <class T>
bool compare_float(Cmp c, T a, T b) {
  const bool un = a != a || b != b;
  switch (c) {
    case Cmp::Eq:
      return !un && a == b;
    case Cmp::Ne:
      return !un && a != b;
    case Cmp::Lt:
      return !un && a < b;
    case Cmp::Le:
      return !un && a <= b;
    case Cmp::Gt:
      return !un && a > b;
    case Cmp::Ge:
      return !un && a >= b;
    case Cmp::Equ:
      return un || a == b;
    case Cmp::Neu:
      return un || a != b;
    case Cmp::Ltu:
      return un || a < b;
    case Cmp::Leu:
      return un || a <= b;
    case Cmp::Gtu:
      return un || a > b;
    case Cmp::Geu:
      return un || a >= b;
    case Cmp::Num:
      return !un;
    case Cmp::Nan:
      return un;
    default:
      return false;
  }
}
}  // namespace step_detail

// Executes an ALU step (code kMov32 and up) on a register file; false for
// the other codes, doing nothing.
__attribute__((always_inline)) inline bool exec_step(const Step& s, uint64_t* r) {
  using namespace step_detail;
  if (s.code < Step::kMov32) return false;
  const uint64_t a = r[s.a], b = r[s.b];
  uint64_t& d = r[s.d];
  switch (s.code) {
    case Step::kMov32:
      d = uint32_t(a);
      return true;
    case Step::kMov64:
      d = a;
      return true;
    case Step::kSext32:
      d = uint64_t(int64_t(int32_t(uint32_t(a))));
      return true;
    case Step::kAdd32:
      d = uint32_t(a + b);
      return true;
    case Step::kSub32:
      d = uint32_t(a - b);
      return true;
    case Step::kAdd64:
      d = a + b;
      return true;
    case Step::kSub64:
      d = a - b;
      return true;
    case Step::kMulLo32:
      d = uint32_t(a * b);
      return true;
    case Step::kMulLo64:
      d = a * b;
      return true;
    case Step::kMadLo32:
      d = uint32_t(uint32_t(a * b) + r[s.c]);
      return true;
    case Step::kMulWideS32:
      d = uint64_t(int64_t(int32_t(uint32_t(a))) * int64_t(int32_t(uint32_t(b))));
      return true;
    case Step::kMulWideU32:
      d = uint64_t(uint32_t(a)) * uint64_t(uint32_t(b));
      return true;
    case Step::kAnd32:
      d = uint32_t(a & b);
      return true;
    case Step::kOr32:
      d = uint32_t(a | b);
      return true;
    case Step::kXor32:
      d = uint32_t(a ^ b);
      return true;
    case Step::kAnd64:
      d = a & b;
      return true;
    case Step::kOr64:
      d = a | b;
      return true;
    case Step::kXor64:
      d = a ^ b;
      return true;
    case Step::kShl32: {
      const uint32_t n = uint32_t(b);  // amounts of the width or more give 0
      d = n >= 32 ? 0 : uint32_t(a << n);
      return true;
    }
    case Step::kShrU32: {
      const uint32_t n = uint32_t(b);
      d = n >= 32 ? 0 : uint32_t(a) >> n;
      return true;
    }
    case Step::kShrS32: {
      const uint32_t n = uint32_t(b);  // amounts of the width or more fill with the sign
      d = uint32_t(int32_t(uint32_t(a)) >> (n >= 32 ? 31 : n));
      return true;
    }
    case Step::kShl64: {
      const uint32_t n = uint32_t(b);
      d = n >= 64 ? 0 : a << n;
      return true;
    }
    case Step::kShrU64: {
      const uint32_t n = uint32_t(b);
      d = n >= 64 ? 0 : a >> n;
      return true;
    }
    case Step::kShrS64: {
      const uint32_t n = uint32_t(b);
      d = uint64_t(int64_t(a) >> (n >= 64 ? 63 : n));
      return true;
    }
    case Step::kSetpS32:
      d = compare(s.cmp, int32_t(uint32_t(a)), int32_t(uint32_t(b)));
      return true;
    case Step::kSetpU32:
      d = compare(s.cmp, uint32_t(a), uint32_t(b));
      return true;
    case Step::kSetpS64:
      d = compare(s.cmp, int64_t(a), int64_t(b));
      return true;
    case Step::kSetpU64:
      d = compare(s.cmp, a, b);
      return true;
    case Step::kSetpF32:
      d = compare_float(s.cmp, as_f32(uint32_t(a)), as_f32(uint32_t(b)));
      return true;
    case Step::kSelp:
      d = ((r[s.c] & 1) != s.neg) ? a : b;
      return true;
    case Step::kAddF32:
      d = f32_result(as_f32(uint32_t(a)) + as_f32(uint32_t(b)));
      return true;
    case Step::kSubF32:
      d = f32_result(as_f32(uint32_t(a)) - as_f32(uint32_t(b)));
      return true;
    case Step::kMulF32:
      d = f32_result(as_f32(uint32_t(a)) * as_f32(uint32_t(b)));
      return true;
    case Step::kFmaF32:
      d = f32_result(
          __builtin_fmaf(as_f32(uint32_t(a)), as_f32(uint32_t(b)), as_f32(uint32_t(r[s.c]))));
      return true;
    case Step::kMaxF32:
      d = f32_minmax(as_f32(uint32_t(a)), as_f32(uint32_t(b)), true);
      return true;
    case Step::kMinF32:
      d = f32_minmax(as_f32(uint32_t(a)), as_f32(uint32_t(b)), false);
      return true;
    case Step::kCvtBf16x2:
      d = bf16_rn(as_f32(uint32_t(b))) | (bf16_rn(as_f32(uint32_t(a))) << 16);
      return true;
    case Step::kCvtF16x2:
      d = f16_rn(as_f32(uint32_t(b))) | (f16_rn(as_f32(uint32_t(a))) << 16);
      return true;
    default:
      return false;
  }
}

}  // namespace ptx
}  // namespace sim
