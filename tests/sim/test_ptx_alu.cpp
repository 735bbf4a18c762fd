// PTX ALU forms against host references: a table of edge cases per form
// (expected values derived by hand from the PTX ISA), and sweeps of the
// rounding forms over edge values against references computed independently
// of the interpreter (exact arithmetic and the candidate neighbours).

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/sim/ptx_harness.h"

using ptxtest::bits;
using ptxtest::f32;
using ptxtest::f64;
using ptxtest::Harness;

namespace {

constexpr uint32_t kQNaN = 0x7fffffffu;        // canonical f32 NaN
constexpr uint32_t kPayloadNaN = 0xffc00123u;  // a NaN with sign and payload
constexpr uint32_t kMinSub = 0x00000001u;      // smallest subnormal
constexpr uint32_t kMaxSub = 0x007fffffu;
constexpr uint32_t kMinNorm = 0x00800000u;
constexpr uint32_t kInf = 0x7f800000u, kNegInf = 0xff800000u;
constexpr uint32_t kMax = 0x7f7fffffu;

uint32_t F(float x) { return bits(x); }
uint64_t D(double x) { return bits(x); }

struct Case {
  const char* ptx;
  std::vector<std::pair<const char*, uint64_t>> in;
  std::vector<std::pair<const char*, uint64_t>> out;
};

// Each row: one instruction (or a few), its inputs and every output register.
const std::vector<Case>& table() {
  static const std::vector<Case> cases = {
      // ---- integer add/sub: wrap-around, saturation, 16 and 64 bits, immediates
      {"add.s32 %r0, %r1, %r2;", {{"%r1", 0x7fffffffu}, {"%r2", 1}}, {{"%r0", 0x80000000u}}},
      {"add.s32 %r0, %r1, -1;", {{"%r1", 0}}, {{"%r0", 0xffffffffu}}},
      {"add.sat.s32 %r0, %r1, %r2;", {{"%r1", 0x7fffffffu}, {"%r2", 1}}, {{"%r0", 0x7fffffffu}}},
      {"add.sat.s32 %r0, %r1, %r2;",
       {{"%r1", 0x80000000u}, {"%r2", 0xffffffffu}},
       {{"%r0", 0x80000000u}}},
      {"sub.s32 %r0, %r1, %r2;", {{"%r1", 0}, {"%r2", 1}}, {{"%r0", 0xffffffffu}}},
      {"sub.s64 %rd0, %rd1, %rd2;", {{"%rd1", 0}, {"%rd2", 1}}, {{"%rd0", ~0ull}}},
      {"add.s64 %rd0, %rd1, 208;", {{"%rd1", 0xfffffffffffffff0ull}}, {{"%rd0", 192}}},
      {"add.u64 %rd0, %rd1, %rd2;", {{"%rd1", 0xffffffffull}}, {{"%rd0", 0xffffffffull}}},
      {"add.u16 %rs0, %rs1, %rs2;", {{"%rs1", 0xffff}, {"%rs2", 2}}, {{"%rs0", 1}}},
      // ---- multiplies: lo, hi, wide, mad
      {"mul.lo.s32 %r0, %r1, %r2;", {{"%r1", 0x10000}, {"%r2", 0x10001}}, {{"%r0", 0x10000}}},
      {"mul.hi.u32 %r0, %r1, %r2;",
       {{"%r1", 0xffffffffu}, {"%r2", 0xffffffffu}},
       {{"%r0", 0xfffffffeu}}},
      {"mul.hi.s32 %r0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 0xffffffffu}}, {{"%r0", 0}}},
      {"mul.hi.s32 %r0, %r1, %r2;",
       {{"%r1", 0x80000000u}, {"%r2", 0x80000000u}},
       {{"%r0", 0x40000000u}}},
      {"mul.hi.s32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 3}}, {{"%r0", 0xfffffffeu}}},
      {"mul.wide.s32 %rd0, %r1, %r2;",
       {{"%r1", 0xfffffffeu}, {"%r2", 3}},
       {{"%rd0", 0xfffffffffffffffaull}}},
      {"mul.wide.s32 %rd0, %r1, 32;", {{"%r1", 0x7fffffffu}}, {{"%rd0", 0xfffffffe0ull}}},
      {"mul.wide.u32 %rd0, %r1, %r2;",
       {{"%r1", 0xffffffffu}, {"%r2", 0xffffffffu}},
       {{"%rd0", 0xfffffffe00000001ull}}},
      {"mul.lo.s64 %rd0, %rd1, %rd2;",
       {{"%rd1", 0x100000001ull}, {"%rd2", 0x100000001ull}},
       {{"%rd0", 0x200000001ull}}},
      {"mul.hi.u64 %rd0, %rd1, %rd2;", {{"%rd1", 1ull << 63}, {"%rd2", 4}}, {{"%rd0", 2}}},
      {"mul.hi.s64 %rd0, %rd1, %rd2;", {{"%rd1", ~0ull}, {"%rd2", 5}}, {{"%rd0", ~0ull}}},
      {"mad.lo.s32 %r0, %r1, %r2, %r3;",
       {{"%r1", 3}, {"%r2", 0xfffffffcu}, {"%r3", 5}},
       {{"%r0", 0xfffffff9u}}},
      {"mad.wide.u32 %rd0, %r1, %r2, %rd3;",
       {{"%r1", 0xffffffffu}, {"%r2", 2}, {"%rd3", 2}},
       {{"%rd0", 0x200000000ull}}},
      // ---- division: truncation, by zero (all ones), MIN / -1
      {"div.s32 %r0, %r1, %r2;", {{"%r1", 7}, {"%r2", 0xfffffffeu}}, {{"%r0", 0xfffffffdu}}},
      {"rem.s32 %r0, %r1, %r2;", {{"%r1", 0xfffffff9u}, {"%r2", 2}}, {{"%r0", 0xffffffffu}}},
      {"div.u32 %r0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 2}}, {{"%r0", 0x7fffffffu}}},
      {"div.u32 %r0, %r1, %r2;", {{"%r1", 5}, {"%r2", 0}}, {{"%r0", 0xffffffffu}}},
      {"div.s32 %r0, %r1, %r2;", {{"%r1", 0xfffffffbu}, {"%r2", 0}}, {{"%r0", 0xffffffffu}}},
      {"rem.u32 %r0, %r1, %r2;", {{"%r1", 5}, {"%r2", 0}}, {{"%r0", 0xffffffffu}}},
      {"div.s64 %rd0, %rd1, %rd2;", {{"%rd1", 5}, {"%rd2", 0}}, {{"%rd0", ~0ull}}},
      {"div.s32 %r0, %r1, %r2;",
       {{"%r1", 0x80000000u}, {"%r2", 0xffffffffu}},
       {{"%r0", 0x80000000u}}},
      {"rem.s32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 0xffffffffu}}, {{"%r0", 0}}},
      {"div.s64 %rd0, %rd1, %rd2;",
       {{"%rd1", 1ull << 63}, {"%rd2", ~0ull}},
       {{"%rd0", 1ull << 63}}},
      // ---- neg/abs/min/max (integer)
      {"neg.s32 %r0, %r1;", {{"%r1", 0x80000000u}}, {{"%r0", 0x80000000u}}},
      {"neg.s32 %r0, %r1;", {{"%r1", 5}}, {{"%r0", 0xfffffffbu}}},
      {"abs.s32 %r0, %r1;", {{"%r1", 0xfffffffbu}}, {{"%r0", 5}}},
      {"min.s32 %r0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 1}}, {{"%r0", 0xffffffffu}}},
      {"min.u32 %r0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 1}}, {{"%r0", 1}}},
      {"max.s64 %rd0, %rd1, %rd2;", {{"%rd1", ~0ull}, {"%rd2", 0}}, {{"%rd0", 0}}},
      // ---- shifts: amounts of the width or more clamp to the width
      {"shl.b32 %r0, %r1, %r2;", {{"%r1", 3}, {"%r2", 31}}, {{"%r0", 0x80000000u}}},
      {"shl.b32 %r0, %r1, %r2;", {{"%r1", 3}, {"%r2", 32}}, {{"%r0", 0}}},
      {"shl.b32 %r0, %r1, %r2;", {{"%r1", 3}, {"%r2", 0xffffffffu}}, {{"%r0", 0}}},
      {"shl.b64 %rd0, %rd1, %r2;", {{"%rd1", 1}, {"%r2", 63}}, {{"%rd0", 1ull << 63}}},
      {"shl.b64 %rd0, %rd1, %r2;", {{"%rd1", 1}, {"%r2", 64}}, {{"%rd0", 0}}},
      {"shr.u32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 32}}, {{"%r0", 0}}},
      {"shr.u32 %r0, %r1, 25;", {{"%r1", 0xffffffffu}}, {{"%r0", 0x7f}}},
      {"shr.s32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 4}}, {{"%r0", 0xf8000000u}}},
      {"shr.s32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 32}}, {{"%r0", 0xffffffffu}}},
      {"shr.s32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 1000}}, {{"%r0", 0xffffffffu}}},
      {"shr.s32 %r0, %r1, %r2;", {{"%r1", 0x7fffffffu}, {"%r2", 40}}, {{"%r0", 0}}},
      {"shr.b32 %r0, %r1, %r2;", {{"%r1", 0x80000000u}, {"%r2", 4}}, {{"%r0", 0x08000000u}}},
      {"shr.u64 %rd0, %rd1, %r2;", {{"%rd1", ~0ull}, {"%r2", 63}}, {{"%rd0", 1}}},
      {"shr.s64 %rd0, %rd1, %r2;", {{"%rd1", 1ull << 63}, {"%r2", 64}}, {{"%rd0", ~0ull}}},
      // ---- logic on bits and predicates
      {"and.b32 %r0, %r1, 255;", {{"%r1", 0x1234}}, {{"%r0", 0x34}}},
      {"or.b64 %rd0, %rd1, %rd2;",
       {{"%rd1", 1ull << 40}, {"%rd2", 1}},
       {{"%rd0", (1ull << 40) | 1}}},
      {"xor.b32 %r0, %r1, %r2;",
       {{"%r1", 0xff00ff00u}, {"%r2", 0x0ff00ff0u}},
       {{"%r0", 0xf0f0f0f0u}}},
      {"not.b32 %r0, %r1;", {{"%r1", 0x0f0f0f0fu}}, {{"%r0", 0xf0f0f0f0u}}},
      {"and.b16 %rs0, %rs1, 255;", {{"%rs1", 0xabcd}}, {{"%rs0", 0xcd}}},
      {"cnot.b32 %r0, %r1;", {{"%r1", 0}}, {{"%r0", 1}}},
      {"cnot.b32 %r0, %r1;", {{"%r1", 0x100}}, {{"%r0", 0}}},
      {"and.pred %p0, %p1, %p2;", {{"%p1", 1}, {"%p2", 0}}, {{"%p0", 0}}},
      {"or.pred %p0, %p1, !%p2;", {{"%p1", 0}, {"%p2", 0}}, {{"%p0", 1}}},
      {"xor.pred %p0, %p1, %p2;", {{"%p1", 1}, {"%p2", 1}}, {{"%p0", 0}}},
      {"not.pred %p0, %p1;", {{"%p1", 1}}, {{"%p0", 0}}},
      {"mov.pred %p0, -1;", {}, {{"%p0", 1}}},
      // ---- bit fields, permutes, LUT, counts
      {"bfe.u32 %r0, %r1, 4, 8;", {{"%r1", 0xf0f0f0f0u}}, {{"%r0", 0x0f}}},
      {"bfe.s32 %r0, %r1, 8, 4;", {{"%r1", 0x00000f00u}}, {{"%r0", 0xffffffffu}}},
      {"bfe.s32 %r0, %r1, 8, 0;", {{"%r1", 0xffffffffu}}, {{"%r0", 0}}},
      {"bfe.u32 %r0, %r1, 28, 8;", {{"%r1", 0xffffffffu}}, {{"%r0", 0x0f}}},
      {"bfe.s32 %r0, %r1, 28, 8;", {{"%r1", 0x80000000u}}, {{"%r0", 0xfffffff8u}}},
      {"bfi.b32 %r0, %r1, %r2, 6, 26;",
       {{"%r1", 0xffffffffu}, {"%r2", 0x12345678u}},
       {{"%r0", 0xfffffff8u}}},
      {"bfi.b32 %r0, %r1, %r2, 4, 28;", {{"%r1", 0x1u}, {"%r2", 0xffffffffu}}, {{"%r0", 0x1fu}}},
      {"bfi.b32 %r0, %r1, %r2, 30, 8;", {{"%r1", 0xffu}, {"%r2", 0}}, {{"%r0", 0xc0000000u}}},
      {"bfi.b64 %rd0, %rd1, %rd2, 32, 32;",
       {{"%rd1", 0xabcdull}, {"%rd2", 0x1111111122222222ull}},
       {{"%rd0", 0x0000abcd22222222ull}}},
      {"prmt.b32 %r0, %r1, %r2, %r3;",
       {{"%r1", 0x33221100u}, {"%r2", 0x77665544u}, {"%r3", 0x7654u}},
       {{"%r0", 0x77665544u}}},
      {"prmt.b32 %r0, %r1, %r2, %r3;",
       {{"%r1", 0x33221100u}, {"%r2", 0x77665544u}, {"%r3", 0x0123u}},
       {{"%r0", 0x00112233u}}},
      {"prmt.b32 %r0, %r1, %r2, %r3;",
       {{"%r1", 0x00007f80u}, {"%r2", 0}, {"%r3", 0x0098u}},
       {{"%r0", 0x808000ffu}}},
      {"lop3.b32 %r0, %r1, %r2, %r3, 0x96;",
       {{"%r1", 0xff00ff00u}, {"%r2", 0xf0f0f0f0u}, {"%r3", 0xccccccccu}},
       {{"%r0", 0xff00ff00u ^ 0xf0f0f0f0u ^ 0xccccccccu}}},
      {"lop3.b32 %r0, %r1, %r2, %r3, 0xe8;",
       {{"%r1", 0xff00ff00u}, {"%r2", 0xf0f0f0f0u}, {"%r3", 0xccccccccu}},
       {{"%r0", 0xfcc0fcc0u}}},
      {"lop3.b32 %r0, %r1, %r2, %r3, 0xf0;",
       {{"%r1", 0x12345678u}, {"%r2", 0}, {"%r3", ~0u}},
       {{"%r0", 0x12345678u}}},
      {"popc.b32 %r0, %r1;", {{"%r1", 0xf0f0f0f1u}}, {{"%r0", 17}}},
      {"clz.b32 %r0, %r1;", {{"%r1", 0}}, {{"%r0", 32}}},
      {"clz.b64 %r0, %rd1;", {{"%rd1", 1ull << 40}}, {{"%r0", 23}}},
      {"brev.b32 %r0, %r1;", {{"%r1", 0x00000001u}}, {{"%r0", 0x80000000u}}},
      // ---- compare and select
      {"setp.lt.s32 %p0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 1}}, {{"%p0", 1}}},
      {"setp.lt.u32 %p0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 1}}, {{"%p0", 0}}},
      {"setp.hs.u32 %p0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 1}}, {{"%p0", 1}}},
      {"setp.gt.u64 %p0, %rd1, %rd2;", {{"%rd1", 1ull << 63}, {"%rd2", 1}}, {{"%p0", 1}}},
      {"setp.gt.s64 %p0, %rd1, %rd2;", {{"%rd1", 1ull << 63}, {"%rd2", 1}}, {{"%p0", 0}}},
      {"setp.ne.s16 %p0, %rs1, 0;", {{"%rs1", 0x100}}, {{"%p0", 1}}},
      {"setp.eq.s16 %p0, %rs1, %rs2;", {{"%rs1", 0xffff}, {"%rs2", 0xffff}}, {{"%p0", 1}}},
      {"setp.ne.b32 %p0, %r1, 0;", {{"%r1", 0}}, {{"%p0", 0}}},
      {"setp.lt.and.s32 %p0|%p1, %r1, %r2, %p2;",
       {{"%r1", 1}, {"%r2", 2}, {"%p2", 1}},
       {{"%p0", 1}, {"%p1", 0}}},
      {"setp.lt.or.s32 %p0|%p1, %r1, %r2, %p2;",
       {{"%r1", 3}, {"%r2", 2}, {"%p2", 0}},
       {{"%p0", 0}, {"%p1", 1}}},
      {"setp.lt.xor.s32 %p0, %r1, %r2, !%p2;", {{"%r1", 1}, {"%r2", 2}, {"%p2", 0}}, {{"%p0", 0}}},
      {"set.lt.u32.s32 %r0, %r1, %r2;", {{"%r1", 0xffffffffu}, {"%r2", 0}}, {{"%r0", 0xffffffffu}}},
      {"set.gt.f32.f32 %f0, %f1, %f2;", {{"%f1", F(2)}, {"%f2", F(1)}}, {{"%f0", F(1)}}},
      {"set.gtu.u32.f32 %r0, %f1, %f2;", {{"%f1", kQNaN}, {"%f2", F(1)}}, {{"%r0", 0xffffffffu}}},
      {"selp.b32 %r0, %r1, %r2, %p1;", {{"%r1", 11}, {"%r2", 22}, {"%p1", 1}}, {{"%r0", 11}}},
      {"selp.f32 %f0, 0f00000000, %f2, %p1;",
       {{"%f2", kPayloadNaN}, {"%p1", 0}},
       {{"%f0", kPayloadNaN}}},
      {"selp.u16 %rs0, 1, 0, %p1;", {{"%p1", 1}}, {{"%rs0", 1}}},
      {"selp.u32 %r0, 1, 2, !%p1;", {{"%p1", 1}}, {{"%r0", 2}}},
      {"selp.b64 %rd0, %rd1, %rd2, %p1;",
       {{"%rd1", 1}, {"%rd2", ~0ull}, {"%p1", 0}},
       {{"%rd0", ~0ull}}},
      // float compares: ordered forms are false on NaN, unordered true
      {"setp.eq.f32 %p0, %f1, %f2;", {{"%f1", kQNaN}, {"%f2", kQNaN}}, {{"%p0", 0}}},
      {"setp.ne.f32 %p0, %f1, %f2;", {{"%f1", kQNaN}, {"%f2", F(1)}}, {{"%p0", 0}}},
      {"setp.neu.f32 %p0, %f1, %f2;", {{"%f1", kQNaN}, {"%f2", F(1)}}, {{"%p0", 1}}},
      {"setp.equ.f32 %p0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(1)}}, {{"%p0", 1}}},
      {"setp.ltu.f32 %p0, %f1, %f2;", {{"%f1", F(2)}, {"%f2", kQNaN}}, {{"%p0", 1}}},
      {"setp.geu.f32 %p0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(2)}}, {{"%p0", 0}}},
      {"setp.lt.f32 %p0, %f1, %f2;", {{"%f1", F(-0.0f)}, {"%f2", F(0.0f)}}, {{"%p0", 0}}},
      {"setp.eq.f32 %p0, %f1, %f2;", {{"%f1", F(-0.0f)}, {"%f2", F(0.0f)}}, {{"%p0", 1}}},
      {"setp.num.f32 %p0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", kInf}}, {{"%p0", 1}}},
      {"setp.nan.f32 %p0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", kPayloadNaN}}, {{"%p0", 1}}},
      {"setp.lt.f32 %p0, %f1, 0f00000000;", {{"%f1", 0x80000001u}}, {{"%p0", 1}}},
      {"setp.lt.ftz.f32 %p0, %f1, 0f00000000;", {{"%f1", 0x80000001u}}, {{"%p0", 0}}},
      {"setp.gt.f64 %p0, %fd1, %fd2;", {{"%fd1", D(1.0)}, {"%fd2", D(std::nan(""))}}, {{"%p0", 0}}},
      // ---- float arithmetic: NaN results canonical, ftz, sat, rounding
      {"add.f32 %f0, %f1, %f2;", {{"%f1", kInf}, {"%f2", kNegInf}}, {{"%f0", kQNaN}}},
      {"add.f32 %f0, %f1, %f2;", {{"%f1", kPayloadNaN}, {"%f2", F(1)}}, {{"%f0", kQNaN}}},
      {"mul.f32 %f0, %f1, %f2;", {{"%f1", F(0)}, {"%f2", kInf}}, {{"%f0", kQNaN}}},
      {"add.f32 %f0, %f1, %f2;", {{"%f1", kMinSub}, {"%f2", F(0)}}, {{"%f0", kMinSub}}},
      {"add.ftz.f32 %f0, %f1, %f2;", {{"%f1", kMinSub}, {"%f2", F(0)}}, {{"%f0", 0}}},
      {"sub.ftz.f32 %f0, %f1, %f2;",
       {{"%f1", kMinNorm}, {"%f2", kMinNorm + 1}},
       {{"%f0", 0x80000000u}}},
      {"sub.f32 %f0, %f1, %f2;",
       {{"%f1", kMinNorm}, {"%f2", kMinNorm + 1}},
       {{"%f0", 0x80000001u}}},
      {"add.sat.f32 %f0, %f1, %f2;", {{"%f1", F(0.75f)}, {"%f2", F(0.5f)}}, {{"%f0", F(1)}}},
      {"add.sat.f32 %f0, %f1, %f2;", {{"%f1", F(-1)}, {"%f2", F(0.5f)}}, {{"%f0", 0}}},
      {"add.sat.f32 %f0, %f1, %f2;", {{"%f1", kInf}, {"%f2", kNegInf}}, {{"%f0", 0}}},
      {"add.f32 %f0, %f1, 0fCB40007F;", {{"%f1", F(12582912.0f)}}, {{"%f0", F(-127.0f)}}},
      {"add.rn.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(0x1p-24f)}}, {{"%f0", F(1)}}},
      {"add.rp.f32 %f0, %f1, %f2;",
       {{"%f1", F(1)}, {"%f2", F(0x1p-24f)}},
       {{"%f0", F(1 + 0x1p-23f)}}},
      {"add.rz.f32 %f0, %f1, %f2;", {{"%f1", F(-1)}, {"%f2", F(-0x1p-24f)}}, {{"%f0", F(-1)}}},
      {"add.rm.f32 %f0, %f1, %f2;",
       {{"%f1", F(-1)}, {"%f2", F(-0x1p-24f)}},
       {{"%f0", F(-1 - 0x1p-23f)}}},
      {"add.rm.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(-1)}}, {{"%f0", 0x80000000u}}},
      {"add.rn.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(-1)}}, {{"%f0", 0}}},
      {"mul.rz.f32 %f0, %f1, %f2;", {{"%f1", kMax}, {"%f2", F(2)}}, {{"%f0", kMax}}},
      {"mul.rn.f32 %f0, %f1, %f2;", {{"%f1", kMax}, {"%f2", F(2)}}, {{"%f0", kInf}}},
      {"mul.rm.f32 %f0, %f1, %f2;", {{"%f1", kMax}, {"%f2", F(-2)}}, {{"%f0", kNegInf}}},
      {"mul.rp.f32 %f0, %f1, %f2;", {{"%f1", kMax}, {"%f2", F(-2)}}, {{"%f0", 0xff7fffffu}}},
      {"mul.f64 %fd0, %fd1, %fd2;", {{"%fd1", D(3.0)}, {"%fd2", D(0.5)}}, {{"%fd0", D(1.5)}}},
      // fma rounds once: (1+2^-12)^2 - 1 keeps the 2^-24 term a mul then add would lose
      {"fma.rn.f32 %f0, %f1, %f1, %f2;",
       {{"%f1", F(1 + 0x1p-12f)}, {"%f2", F(-1)}},
       {{"%f0", F(0x1p-11f + 0x1p-24f)}}},
      {"mul.rn.f32 %f3, %f1, %f1; add.rn.f32 %f0, %f3, %f2;",
       {{"%f1", F(1 + 0x1p-12f)}, {"%f2", F(-1)}},
       {{"%f0", F(0x1p-11f)}}},
      {"fma.rm.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", F(0.5f)}, {"%f2", F(252.0f)}, {"%f3", F(12582913.0f)}},
       {{"%f0", F(12583039.0f)}}},
      {"fma.rz.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", F(1 + 0x1p-23f)}, {"%f2", F(1 + 0x1p-23f)}, {"%f3", F(0)}},
       {{"%f0", F(1 + 0x1p-22f)}}},
      {"fma.rp.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", F(1 + 0x1p-23f)}, {"%f2", F(1 + 0x1p-23f)}, {"%f3", F(0)}},
       {{"%f0", F(1 + 0x1p-22f + 0x1p-23f)}}},
      {"fma.rn.ftz.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", kMinNorm}, {"%f2", F(0.5f)}, {"%f3", F(0)}},
       {{"%f0", 0}}},
      {"fma.rn.sat.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", F(2)}, {"%f2", F(2)}, {"%f3", F(-5)}},
       {{"%f0", 0}}},
      {"mad.rn.f32 %f0, %f1, %f2, %f3;",
       {{"%f1", F(2)}, {"%f2", F(3)}, {"%f3", F(1)}},
       {{"%f0", F(7)}}},
      {"fma.rn.f64 %fd0, %fd1, %fd2, %fd3;",
       {{"%fd1", D(2.0)}, {"%fd2", D(3.0)}, {"%fd3", D(-6.0)}},
       {{"%fd0", 0}}},
      {"neg.f32 %f0, %f1;", {{"%f1", F(0)}}, {{"%f0", 0x80000000u}}},
      {"neg.f32 %f0, %f1;", {{"%f1", kPayloadNaN}}, {{"%f0", kPayloadNaN ^ 0x80000000u}}},
      {"neg.ftz.f32 %f0, %f1;", {{"%f1", kMinSub}}, {{"%f0", 0x80000000u}}},
      {"abs.f32 %f0, %f1;", {{"%f1", F(-3)}}, {{"%f0", F(3)}}},
      {"neg.f64 %fd0, %fd1;", {{"%fd1", D(1.5)}}, {{"%fd0", D(-1.5)}}},
      // min/max: a NaN operand gives the other, two NaNs (or .NaN) the canonical NaN, -0 < +0
      {"max.f32 %f0, %f1, %f2;", {{"%f1", kPayloadNaN}, {"%f2", F(1)}}, {{"%f0", F(1)}}},
      {"max.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", kPayloadNaN}}, {{"%f0", F(1)}}},
      {"max.f32 %f0, %f1, %f2;", {{"%f1", kPayloadNaN}, {"%f2", kPayloadNaN}}, {{"%f0", kQNaN}}},
      {"max.NaN.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", kPayloadNaN}}, {{"%f0", kQNaN}}},
      {"min.f32 %f0, %f1, %f2;", {{"%f1", kNegInf}, {"%f2", kQNaN}}, {{"%f0", kNegInf}}},
      {"max.f32 %f0, %f1, %f2;", {{"%f1", F(-0.0f)}, {"%f2", F(0.0f)}}, {{"%f0", 0}}},
      {"max.f32 %f0, %f1, %f2;", {{"%f1", F(0.0f)}, {"%f2", F(-0.0f)}}, {{"%f0", 0}}},
      {"min.f32 %f0, %f1, %f2;", {{"%f1", F(0.0f)}, {"%f2", F(-0.0f)}}, {{"%f0", 0x80000000u}}},
      {"max.ftz.f32 %f0, %f1, %f2;", {{"%f1", kMinSub}, {"%f2", F(0)}}, {{"%f0", 0}}},
      {"max.f32 %f0, %f1, %f2;", {{"%f1", kMinSub}, {"%f2", F(0)}}, {{"%f0", kMinSub}}},
      {"max.f64 %fd0, %fd1, %fd2;",
       {{"%fd1", D(std::nan(""))}, {"%fd2", D(-2.0)}},
       {{"%fd0", D(-2.0)}}},
      // division, reciprocal, square root (IEEE forms)
      {"div.rn.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(3)}}, {{"%f0", 0x3eaaaaabu}}},
      {"div.rz.f32 %f0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(3)}}, {{"%f0", 0x3eaaaaaau}}},
      {"div.rn.f32 %f0, %f1, %f2;", {{"%f1", F(0)}, {"%f2", F(0)}}, {{"%f0", kQNaN}}},
      {"rcp.rn.f32 %f0, %f1;", {{"%f1", F(3)}}, {{"%f0", 0x3eaaaaabu}}},
      {"rcp.rz.f32 %f0, %f1;", {{"%f1", F(3)}}, {{"%f0", 0x3eaaaaaau}}},
      {"rcp.rn.f32 %f0, %f1;", {{"%f1", F(-0.0f)}}, {{"%f0", kNegInf}}},
      {"rcp.rn.f32 %f0, %f1;", {{"%f1", kMax}}, {{"%f0", 0x00200000u}}},
      {"rcp.rn.ftz.f32 %f0, %f1;", {{"%f1", kMax}}, {{"%f0", 0}}},
      {"sqrt.rn.f32 %f0, %f1;", {{"%f1", F(2)}}, {{"%f0", 0x3fb504f3u}}},
      {"sqrt.rn.f32 %f0, %f1;", {{"%f1", F(-1)}}, {{"%f0", kQNaN}}},
      {"copysign.f32 %f0, %f1, %f2;", {{"%f1", F(-1)}, {"%f2", F(2)}}, {{"%f0", F(-2)}}},
      // ---- conversions: packed pairs put the first source in the upper half
      {"cvt.rn.bf16x2.f32 %r0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(2)}}, {{"%r0", 0x3f804000u}}},
      {"cvt.rn.f16x2.f32 %r0, %f1, %f2;", {{"%f1", F(1)}, {"%f2", F(2)}}, {{"%r0", 0x3c004000u}}},
      {"cvt.rn.bf16x2.f32 %r0, %f1, %f2;",
       {{"%f1", kPayloadNaN}, {"%f2", 0x3f808000u}},
       {{"%r0", 0x7fff3f80u}}},
      {"cvt.rn.bf16x2.f32 %r0, %f1, %f2;",
       {{"%f1", 0x3f818000u}, {"%f2", kMax}},
       {{"%r0", 0x3f827f80u}}},
      {"cvt.rz.bf16x2.f32 %r0, %f1, %f2;",
       {{"%f1", 0x3f81ffffu}, {"%f2", kMax}},
       {{"%r0", 0x3f817f7fu}}},
      {"cvt.rn.satfinite.bf16x2.f32 %r0, %f1, %f2;",
       {{"%f1", kNegInf}, {"%f2", kQNaN}},
       {{"%r0", 0xff7f7fffu}}},
      {"cvt.rn.relu.bf16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(-2)}, {"%f2", F(3)}},
       {{"%r0", 0x00004040u}}},
      {"cvt.rn.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(65520.0f)}, {"%f2", F(65519.0f)}},
       {{"%r0", 0x7c007bffu}}},
      {"cvt.rn.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(0x1p-24f)}, {"%f2", F(0x1p-25f)}},
       {{"%r0", 0x00010000u}}},
      {"cvt.rn.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(3 * 0x1p-25f)}, {"%f2", F(-0x1p-14f)}},
       {{"%r0", 0x00028400u}}},
      {"cvt.rn.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", kNegInf}, {"%f2", kPayloadNaN}},
       {{"%r0", 0xfc007fffu}}},
      {"cvt.rz.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(65535.0f)}, {"%f2", kInf}},
       {{"%r0", 0x7bff7c00u}}},
      {"cvt.rn.satfinite.f16x2.f32 %r0, %f1, %f2;",
       {{"%f1", F(1e6f)}, {"%f2", kNegInf}},
       {{"%r0", 0x7bfffbffu}}},
      {"cvt.rn.bf16.f32 %rs0, %f1;", {{"%f1", F(-1.5f)}}, {{"%rs0", 0xbfc0}}},
      {"cvt.rn.f16.f32 %rs0, %f1;", {{"%f1", F(-1.5f)}}, {{"%rs0", 0xbe00}}},
      {"cvt.f32.bf16 %f0, %rs1;", {{"%rs1", 0x3f80}}, {{"%f0", F(1)}}},
      {"cvt.f32.f16 %f0, %rs1;", {{"%rs1", 0x0001}}, {{"%f0", F(0x1p-24f)}}},
      {"cvt.f32.f16 %f0, %rs1;", {{"%rs1", 0xfc00}}, {{"%f0", kNegInf}}},
      // FP8 pairs: upper byte <-> upper half
      {"cvt.rn.f16x2.e4m3x2 %r0, %rs1;", {{"%rs1", 0x3840}}, {{"%r0", 0x3c004000u}}},
      {"cvt.rn.f16x2.e4m3x2 %r0, %rs1;", {{"%rs1", 0x7f01}}, {{"%r0", 0x7fff1800u}}},
      {"cvt.rn.f16x2.e4m3x2 %r0, %rs1;", {{"%rs1", 0xfe80}}, {{"%r0", 0xdf008000u}}},
      {"cvt.rn.f16x2.e5m2x2 %r0, %rs1;", {{"%rs1", 0x3c7c}}, {{"%r0", 0x3c007c00u}}},
      {"cvt.rn.satfinite.e4m3x2.f32 %rs0, %f1, %f2;",
       {{"%f1", F(1)}, {"%f2", F(500)}},
       {{"%rs0", 0x387e}}},
      {"cvt.rn.satfinite.e4m3x2.f32 %rs0, %f1, %f2;",
       {{"%f1", kQNaN}, {"%f2", F(-0x1p-10f)}},
       {{"%rs0", 0x7f80}}},
      {"cvt.rn.satfinite.e4m3x2.f32 %rs0, %f1, %f2;",
       {{"%f1", F(0x1p-9f * 1.5f)}, {"%f2", F(0.0625f * 1.0625f)}},
       {{"%rs0", 0x0218}}},
      {"cvt.rn.satfinite.e5m2x2.f32 %rs0, %f1, %f2;",
       {{"%f1", kInf}, {"%f2", F(1)}},
       {{"%rs0", 0x7b3c}}},
      // integer <-> float
      {"cvt.rn.f32.s32 %f0, %r1;", {{"%r1", 16777217}}, {{"%f0", F(16777216.0f)}}},
      {"cvt.rn.f32.s32 %f0, %r1;", {{"%r1", 16777219}}, {{"%f0", F(16777220.0f)}}},
      {"cvt.rz.f32.s32 %f0, %r1;", {{"%r1", uint32_t(-16777219)}}, {{"%f0", F(-16777218.0f)}}},
      {"cvt.rm.f32.u32 %f0, %r1;", {{"%r1", 0xffffffffu}}, {{"%f0", 0x4f7fffffu}}},
      {"cvt.rp.f32.u32 %f0, %r1;", {{"%r1", 0xffffffffu}}, {{"%f0", F(4294967296.0f)}}},
      {"cvt.rn.f64.s64 %fd0, %rd1;", {{"%rd1", ~0ull}}, {{"%fd0", D(-1.0)}}},
      {"cvt.rzi.s32.f32 %r0, %f1;", {{"%f1", kQNaN}}, {{"%r0", 0}}},
      {"cvt.rzi.s32.f32 %r0, %f1;", {{"%f1", F(3e9f)}}, {{"%r0", 0x7fffffffu}}},
      {"cvt.rzi.s32.f32 %r0, %f1;", {{"%f1", kNegInf}}, {{"%r0", 0x80000000u}}},
      {"cvt.rzi.s32.f32 %r0, %f1;", {{"%f1", F(-1.5f)}}, {{"%r0", 0xffffffffu}}},
      {"cvt.rni.s32.f32 %r0, %f1;", {{"%f1", F(2.5f)}}, {{"%r0", 2}}},
      {"cvt.rni.s32.f32 %r0, %f1;", {{"%f1", F(3.5f)}}, {{"%r0", 4}}},
      {"cvt.rmi.s32.f32 %r0, %f1;", {{"%f1", F(-0.5f)}}, {{"%r0", 0xffffffffu}}},
      {"cvt.rpi.u32.f32 %r0, %f1;", {{"%f1", F(-0.5f)}}, {{"%r0", 0}}},
      {"cvt.rzi.u32.f32 %r0, %f1;", {{"%f1", F(5e9f)}}, {{"%r0", 0xffffffffu}}},
      {"cvt.rpi.s32.f32 %r0, %f1;", {{"%f1", kMinSub}}, {{"%r0", 1}}},
      {"cvt.rpi.ftz.s32.f32 %r0, %f1;", {{"%f1", kMinSub}}, {{"%r0", 0}}},
      {"cvt.rzi.s64.f64 %rd0, %fd1;", {{"%fd1", D(-1e300)}}, {{"%rd0", 1ull << 63}}},
      {"cvt.rzi.u16.f32 %rs0, %f1;", {{"%f1", F(70000.0f)}}, {{"%rs0", 0xffff}}},
      // float <-> float
      {"cvt.sat.f32.f32 %f0, %f1;", {{"%f1", F(1.5f)}}, {{"%f0", F(1)}}},
      {"cvt.sat.f32.f32 %f0, %f1;", {{"%f1", F(-0.5f)}}, {{"%f0", 0}}},
      {"cvt.sat.f32.f32 %f0, %f1;", {{"%f1", kPayloadNaN}}, {{"%f0", 0}}},
      {"cvt.sat.f32.f32 %f0, %f1;", {{"%f1", F(0.25f)}}, {{"%f0", F(0.25f)}}},
      {"cvt.ftz.f32.f32 %f0, %f1;", {{"%f1", kMaxSub}}, {{"%f0", 0}}},
      {"cvt.rni.f32.f32 %f0, %f1;", {{"%f1", F(2.5f)}}, {{"%f0", F(2)}}},
      {"cvt.rmi.f32.f32 %f0, %f1;", {{"%f1", F(-2.5f)}}, {{"%f0", F(-3)}}},
      {"cvt.rn.f32.f64 %f0, %fd1;", {{"%fd1", 0x3ff0000010000000ull}}, {{"%f0", F(1)}}},
      {"cvt.rp.f32.f64 %f0, %fd1;", {{"%fd1", 0x3ff0000000000001ull}}, {{"%f0", F(1 + 0x1p-23f)}}},
      {"cvt.rz.f32.f64 %f0, %fd1;", {{"%fd1", D(1e39)}}, {{"%f0", kMax}}},
      {"cvt.rn.f32.f64 %f0, %fd1;", {{"%fd1", D(1e39)}}, {{"%f0", kInf}}},
      {"cvt.f64.f32 %fd0, %f1;", {{"%f1", kPayloadNaN}}, {{"%fd0", 0x7fffffffffffffffull}}},
      {"cvt.f64.f32 %fd0, %f1;", {{"%f1", kMinSub}}, {{"%fd0", D(0x1p-149)}}},
      // integer widths: sign or zero extension by the source type, truncation, saturation
      {"cvt.s64.s32 %rd0, %r1;", {{"%r1", 0xffffffffu}}, {{"%rd0", ~0ull}}},
      {"cvt.u64.u32 %rd0, %r1;", {{"%r1", 0xffffffffu}}, {{"%rd0", 0xffffffffull}}},
      {"cvt.u64.s32 %rd0, %r1;", {{"%r1", 0x80000000u}}, {{"%rd0", 0xffffffff80000000ull}}},
      {"cvt.u32.u64 %r0, %rd1;", {{"%rd1", 0x100000005ull}}, {{"%r0", 5}}},
      {"cvt.s32.s16 %r0, %rs1;", {{"%rs1", 0x8000}}, {{"%r0", 0xffff8000u}}},
      {"cvt.u16.u32 %rs0, %r1;", {{"%r1", 0x12345}}, {{"%rs0", 0x2345}}},
      {"cvt.sat.u32.s64 %r0, %rd1;", {{"%rd1", ~0ull}}, {{"%r0", 0}}},
      {"cvt.sat.s32.u64 %r0, %rd1;", {{"%rd1", 1ull << 40}}, {{"%r0", 0x7fffffffu}}},
      {"cvt.sat.s16.s32 %rs0, %r1;", {{"%r1", 0xfffe0000u}}, {{"%rs0", 0x8000}}},
      // a signed result narrower than its register: sign-extended to the register's width
      {"cvt.s8.s32 %rs0, %r1;", {{"%r1", 0x180}}, {{"%rs0", 0xff80}}},
      {"cvt.s8.s32 %rs0, %r1;", {{"%r1", 0x7f}}, {{"%rs0", 0x007f}}},
      {"cvt.s8.s32 %r0, %r1;", {{"%r1", 0xfffffffeu}}, {{"%r0", 0xfffffffeu}}},
      {"cvt.sat.s8.s32 %rs0, %r1;", {{"%r1", uint32_t(-1000)}}, {{"%rs0", 0xff80}}},
      {"cvt.s16.s64 %r0, %rd1;", {{"%rd1", 0x18000ull}}, {{"%r0", 0xffff8000u}}},
      {"cvt.rzi.s8.f32 %rs0, %f1;", {{"%f1", F(-1.5f)}}, {{"%rs0", 0xffff}}},
      {"cvt.u8.s32 %rs0, %r1;", {{"%r1", 0xffffffffu}}, {{"%rs0", 0x00ff}}},
      // ---- moves: immediates, packing (first element lowest), unpacking
      {"mov.f32 %f0, 0f3F800000;", {}, {{"%f0", F(1)}}},
      {"mov.b64 %rd0, 0d3FF8000000000000;", {}, {{"%rd0", D(1.5)}}},
      {"mov.u32 %r0, -1;", {}, {{"%r0", 0xffffffffu}}},
      {"mov.u16 %rs0, %rs1;", {{"%rs1", 0xbeef}}, {{"%rs0", 0xbeef}}},
      {"mov.b32 %f0, %r1;", {{"%r1", 0x40490fdbu}}, {{"%f0", 0x40490fdbu}}},
      {"mov.b64 %rd0, {%r1, %r2};",
       {{"%r1", 0x11111111u}, {"%r2", 0x22222222u}},
       {{"%rd0", 0x2222222211111111ull}}},
      {"mov.b64 {%r0, %r1}, %rd2;",
       {{"%rd2", 0x2222222211111111ull}},
       {{"%r0", 0x11111111u}, {"%r1", 0x22222222u}}},
      {"mov.b32 %r0, {%rs1, %rs2};", {{"%rs1", 0xaaaa}, {"%rs2", 0xbbbb}}, {{"%r0", 0xbbbbaaaau}}},
      {"mov.b32 {%rs0, %rs1}, %r2;", {{"%r2", 0xbbbbaaaau}}, {{"%rs0", 0xaaaa}, {"%rs1", 0xbbbb}}},
      {"mov.b64 {%rs0, %rs1, %rs2, %rs3}, %rd4;",
       {{"%rd4", 0x4444333322221111ull}},
       {{"%rs0", 0x1111}, {"%rs3", 0x4444}}},
      {"mov.b64 {%r0, _}, %rd2;", {{"%rd2", 0x2222222211111111ull}}, {{"%r0", 0x11111111u}}},
      // ---- predicated execution
      {"@%p1 mov.u32 %r0, 7;", {{"%p1", 0}, {"%r0", 3}}, {{"%r0", 3}}},
      {"@!%p1 mov.u32 %r0, 7;", {{"%p1", 0}, {"%r0", 3}}, {{"%r0", 7}}},
  };
  return cases;
}

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

TEST(PtxAlu, InstructionTable) {
  for (const Case& c : table()) {
    SCOPED_TRACE(c.ptx);
    Harness h(c.ptx);
    for (const auto& [name, v] : c.in) h[name] = v;
    h.run();
    for (const auto& [name, v] : c.out) EXPECT_EQ(hex(h[name]), hex(v)) << name;
  }
}

// Results are written as whole slots: a narrow result clears the upper bits.
TEST(PtxAlu, ResultsAreZeroExtendedInTheirSlots) {
  Harness h("add.s32 %r0, %r1, %r2; cvt.u16.u32 %rs0, %r1; neg.f32 %f0, %f1;");
  h["%r0"] = ~0ull;
  h["%rs0"] = ~0ull;
  h["%f0"] = ~0ull;
  h["%r1"] = 0xfffffff0u;
  h["%r2"] = 0x20;
  h["%f1"] = F(1);
  h.run();
  EXPECT_EQ(h["%r0"], 0x10u);
  EXPECT_EQ(h["%rs0"], 0xfff0u);
  EXPECT_EQ(h["%f0"], F(-1));
}

// ---------------------------------------------------------------- rounding sweeps
const std::vector<float>& edge_floats() {
  static const std::vector<float> v = [] {
    std::vector<float> e = {0.0f,      -0.0f,        f32(kMinSub), f32(kMaxSub),     f32(kMinNorm),
                            1.0f,      -1.0f,        1 + 0x1p-23f, 1 - 0x1p-24f,     3.0f,
                            1.0f / 3,  -2.5f,        0x1p-24f,     0x1p-126f * 1.5f, 1e30f,
                            f32(kMax), -f32(kMax),   0x1p100f,     65504.0f,         0.1f,
                            f32(kInf), f32(kNegInf), f32(kQNaN),   16777217.0f,      -7e-40f};
    return e;
  }();
  return v;
}

float next_up(float x) { return std::nextafter(x, std::numeric_limits<float>::infinity()); }
float next_down(float x) { return std::nextafter(x, -std::numeric_limits<float>::infinity()); }

// Rounds the exact value s + e (a double-double, |e| below half an ulp of s)
// to float under mode m ("rn", "rz", "rm", "rp") by choosing among the
// neighbours of float(s).
float round_exact(double s, double e, const std::string& m) {
  const float c = float(s);       // within one float ulp of s + e
  if (std::fabs(s) >= 0x1p128) {  // beyond every finite float
    const bool away = m == "rn" || (m == "rp" && s > 0) || (m == "rm" && s < 0);
    return std::copysign(away ? std::numeric_limits<float>::infinity() : f32(kMax), float(s));
  }
  const float cand[] = {next_down(next_down(c)), next_down(c), c, next_up(c), next_up(next_up(c))};
  // d = f - s is exact and, when not 0, larger than 2|e|: f - (s + e) has the
  // sign of d (or of -e when d is 0), and two candidates at the same |d| on
  // either side are split by e. To nearest, infinity stands for 2^128.
  auto dist = [&](float f) -> long double {
    if (std::isinf(f))
      return m == "rn" ? std::copysign(0x1p128L, (long double)f) - (long double)s : (long double)f;
    return (long double)f - (long double)s;
  };
  auto sign_of = [&](long double d) {
    return d != 0 ? (d > 0 ? 1 : -1) : (e > 0 ? -1 : e < 0 ? 1 : 0);
  };
  auto even = [](float f) { return std::isinf(f) || (bits(f) & 1) == 0; };
  auto closer = [&](long double d1, float f1, long double d2, float f2) {
    if (std::fabs(d1) != std::fabs(d2)) return std::fabs(d1) < std::fabs(d2);
    if (d1 == d2) return false;
    if (e != 0) return (d1 > 0) == (e > 0);
    return even(f1) && !even(f2);
  };
  float best = c;
  long double best_d = 0;
  bool have = false;
  for (float f : cand) {
    if (std::isnan(f)) continue;
    const long double d = dist(f);
    const int sg = sign_of(d);
    if ((m == "rm" && sg > 0) || (m == "rp" && sg < 0) || (m == "rz" && (s >= 0 ? sg > 0 : sg < 0)))
      continue;
    if (!have || closer(d, f, best_d, best)) {
      best = f;
      best_d = d;
      have = true;
    }
  }
  if (best == 0.0f)
    best = std::copysign(0.0f, float(s));  // a rounded-away tiny value keeps its sign
  return best;
}

void two_sum(double a, double b, double& s, double& e) {
  s = a + b;
  const double bb = s - a;
  e = (a - (s - bb)) + (b - bb);
}

uint32_t reference(const std::string& op, const std::string& m, float a, float b, float c) {
  auto special = [&](float v) { return std::isnan(v) ? kQNaN : bits(v); };
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c)) {
    const float v = op == "add"   ? a + b
                    : op == "sub" ? a - b
                    : op == "mul" ? a * b
                                  : std::fma(a, b, c);
    return special(v);
  }
  double s, e;
  if (op == "add")
    two_sum(a, b, s, e);
  else if (op == "sub")
    two_sum(a, -double(b), s, e);
  else if (op == "mul")
    s = double(a) * b, e = 0;
  else
    two_sum(double(a) * b, c, s, e);
  if (s == 0 && e == 0) {
    // exact zero: a product keeps the sign of its factors; a sum of opposite
    // values is +0 (-0 under rm), of two zeros -0 only if both are
    if (op == "mul") return std::signbit(a) != std::signbit(b) ? 0x80000000u : 0u;
    bool sx, sy;
    if (op == "fma") {
      sx = std::signbit(a) != std::signbit(b);
      sy = std::signbit(c);
    } else {
      sx = std::signbit(a);
      sy = op == "sub" ? !std::signbit(b) : std::signbit(b);
    }
    return ((sx && sy) || (sx != sy && m == "rm")) ? 0x80000000u : 0u;
  }
  return bits(round_exact(s, e, m));
}

TEST(PtxAlu, RoundingModesOfAddSubMulFmaAgainstExactArithmetic) {
  const auto& v = edge_floats();
  int checked = 0;
  for (const std::string op : {"add", "sub", "mul", "fma"}) {
    for (const std::string m : {"rn", "rz", "rm", "rp"}) {
      const std::string text = op == "fma" ? "fma." + m + ".f32 %f0, %f1, %f2, %f3;"
                                           : op + "." + m + ".f32 %f0, %f1, %f2;";
      Harness h(text);
      for (float a : v)
        for (float b : v)
          for (float c : (op == "fma" ? v : std::vector<float>{0.0f})) {
            h["%f1"] = bits(a);
            h["%f2"] = bits(b);
            h["%f3"] = bits(c);
            h.run();
            const uint32_t want = reference(op, m, a, b, c);
            ASSERT_EQ(hex(h["%f0"]), hex(want)) << text << " a=" << a << " b=" << b << " c=" << c;
            ++checked;
          }
    }
  }
  EXPECT_GT(checked, 60000);
}

// Reference narrow formats: every finite value of the format, decoded from
// its fields, and the nearest (rn, ties to the even pattern) or truncated (rz)
// one by search.
struct Narrow {
  int exp_bits, man_bits;
  bool has_inf;  // e4m3 has none: its top binade holds values but for the NaN pattern
  uint32_t nan;  // the canonical NaN a conversion gives
  std::vector<std::pair<double, uint32_t>> pos;  // non-negative finite values, ascending
  Narrow(int e, int m, bool inf = true, uint32_t nan_bits = 0x7fff)
      : exp_bits(e), man_bits(m), has_inf(inf), nan(nan_bits) {
    const int bias = (1 << (e - 1)) - 1;
    for (uint32_t x = 0; x < (1u << (e + m)); ++x) {
      const uint32_t ex = x >> m, mn = x & ((1u << m) - 1);
      if (ex == (1u << e) - 1 && (has_inf || mn == (1u << m) - 1)) continue;  // inf / NaN
      const double v = ex == 0 ? std::ldexp(double(mn), 1 - bias - m)
                               : std::ldexp(1.0 + std::ldexp(double(mn), -m), int(ex) - bias);
      pos.push_back({v, x});
    }
  }
  // The value of a pattern (NaN for NaN patterns).
  double value(uint32_t x) const {
    const bool neg = (x >> (exp_bits + man_bits)) & 1;
    x &= (1u << (exp_bits + man_bits)) - 1;
    for (const auto& p : pos)
      if (p.second == x) return neg ? -p.first : p.first;
    if (has_inf && x == ((1u << exp_bits) - 1) << man_bits) return neg ? -HUGE_VAL : HUGE_VAL;
    return std::nan("");
  }
  uint32_t round(float x, bool rz, bool satfinite = false) const {
    const uint32_t sign = std::signbit(x) ? 1u << (exp_bits + man_bits) : 0;
    const uint32_t inf = ((1u << exp_bits) - 1) << man_bits;
    if (std::isnan(x)) return nan;
    const double a = std::fabs(double(x));
    const double top = pos.back().first, ulp = top - pos[pos.size() - 2].first;
    if (satfinite && a >= top) return sign | pos.back().second;
    if (std::isinf(a)) return sign | inf;
    if (rz && a >= top) return sign | pos.back().second;
    if (!rz && a >= top + ulp / 2) return sign | inf;
    auto it = std::upper_bound(pos.begin(), pos.end(), std::make_pair(a, ~0u));
    const auto lo = *(it - 1);
    if (rz || it == pos.end() || lo.first == a) return sign | lo.second;
    const auto hi = *it;
    const double dl = a - lo.first, dh = hi.first - a;
    if (dl < dh || (dl == dh && (lo.second & 1) == 0)) return sign | lo.second;
    return sign | hi.second;
  }
};

TEST(PtxAlu, Float16AndBfloat16ConversionsAgainstEveryValueOfTheFormat) {
  const Narrow f16(5, 10), bf16(8, 7);
  std::vector<float> in = edge_floats();
  uint32_t seed = 12345;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    in.push_back(f32(seed));  // any pattern: all exponents, NaNs included
    in.push_back(f32((seed & 0x807fffffu) |
                     (uint32_t(100 + (seed >> 24) % 50) << 23)));  // near the f16 range
  }
  for (const char* m : {"rn", "rz"}) {
    const bool rz = std::string(m) == "rz";
    Harness h(std::string("cvt.") + m + ".bf16x2.f32 %r0, %f1, %f2; cvt." + m +
              ".f16x2.f32 %r1, %f1, %f2;");
    for (size_t i = 0; i + 1 < in.size(); ++i) {
      h["%f1"] = bits(in[i]);
      h["%f2"] = bits(in[i + 1]);
      h.run();
      const uint64_t want_bf = (uint64_t(bf16.round(in[i], rz)) << 16) | bf16.round(in[i + 1], rz);
      const uint64_t want_h = (uint64_t(f16.round(in[i], rz)) << 16) | f16.round(in[i + 1], rz);
      ASSERT_EQ(hex(h["%r0"]), hex(want_bf)) << m << " bf16x2 of " << in[i] << ", " << in[i + 1];
      ASSERT_EQ(hex(h["%r1"]), hex(want_h)) << m << " f16x2 of " << in[i] << ", " << in[i + 1];
    }
  }
}

// FP8 pairs both ways: every e4m3/e5m2 pattern widened to f16 (exact), and
// floats narrowed with .satfinite; the upper byte pairs with the upper half.
TEST(PtxAlu, Fp8ConversionsAgainstEveryValueOfTheFormat) {
  const Narrow f16(5, 10), e4m3(4, 3, false, 0x7f), e5m2(5, 2, true, 0x7f);
  for (const bool is_e4m3 : {true, false}) {
    const Narrow& f8 = is_e4m3 ? e4m3 : e5m2;
    const std::string ty = is_e4m3 ? "e4m3x2" : "e5m2x2";
    SCOPED_TRACE(ty);
    Harness widen("cvt.rn.f16x2." + ty + " %r0, %rs1;");
    for (uint32_t x = 0; x < 256; ++x) {
      const uint32_t y = (x * 37 + 11) & 0xffu;
      widen["%rs1"] = (x << 8) | y;
      widen.run();
      const uint64_t want = (uint64_t(f16.round(float(f8.value(x)), false)) << 16) |
                            f16.round(float(f8.value(y)), false);
      ASSERT_EQ(hex(widen["%r0"]), hex(want)) << "pattern " << x << ", " << y;
    }
    Harness narrow("cvt.rn.satfinite." + ty + ".f32 %rs0, %f1, %f2;");
    std::vector<float> in = edge_floats();
    for (float v = -600.0f; v < 600.0f; v += 0.377f) in.push_back(v);
    for (int e = -24; e < 20; ++e)
      for (float m : {1.0f, 1.0625f, 1.125f, 1.1875f, 1.25f, 1.5f, 1.75f, 1.875f, 1.9375f})
        in.push_back(std::ldexp(m, e));
    for (size_t i = 0; i + 1 < in.size(); ++i) {
      narrow["%f1"] = bits(in[i]);
      narrow["%f2"] = bits(in[i + 1]);
      narrow.run();
      const uint64_t want =
          (uint64_t(f8.round(in[i], false, true)) << 8) | f8.round(in[i + 1], false, true);
      ASSERT_EQ(hex(narrow["%rs0"]), hex(want)) << in[i] << ", " << in[i + 1];
    }
  }
}

// NaN results of ex2/lg2.approx are canonical, whatever the input's payload
// or the host's default NaN.
TEST(PtxAlu, ApproximateMathsNaNIsCanonical) {
  Harness h("ex2.approx.f32 %f0, %f3; ex2.approx.ftz.f32 %f1, %f3; lg2.approx.f32 %f2, %f3;");
  for (uint32_t x : {kPayloadNaN, 0x7fc00001u, 0x7f800001u, kQNaN, F(-1.0f), kNegInf}) {
    h["%f3"] = x;
    h.run();
    const bool ex2_nan = x != F(-1.0f) && x != kNegInf;
    if (ex2_nan) {
      EXPECT_EQ(hex(h["%f0"]), hex(kQNaN)) << hex(x);
      EXPECT_EQ(hex(h["%f1"]), hex(kQNaN)) << hex(x);
    }
    EXPECT_EQ(hex(h["%f2"]), hex(kQNaN)) << hex(x);
  }
}

// ex2/lg2.approx run the emulator's maths models, the functions the C++ twins
// call, so both paths give the same bits.
TEST(PtxAlu, ApproximateMathsIsTheEmulatorsModel) {
  Harness h("ex2.approx.f32 %f0, %f3; ex2.approx.ftz.f32 %f1, %f3; lg2.approx.f32 %f2, %f3;");
  std::vector<float> in = edge_floats();
  for (float x = -160.0f; x < 130.0f; x += 0.37f) in.push_back(x);
  for (float x : in) {
    h["%f3"] = bits(x);
    h.run();
    EXPECT_EQ(hex(h["%f0"]), hex(bits(sim::ex2_approx(x)))) << x;
    EXPECT_EQ(hex(h["%f1"]), hex(bits(sim::ex2_approx_ftz(x)))) << x;
    EXPECT_EQ(hex(h["%f2"]), hex(bits(sim::lg2_approx(x)))) << x;
  }
}

// int -> f32 with every rounding mode against the neighbours of the exact value.
TEST(PtxAlu, IntegerToFloatRoundingModes) {
  std::vector<int64_t> in = {
      0,         1,         -1,        16777216,  16777217,  16777218,       16777219,
      -16777219, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN, (1ll << 53) + 1};
  for (int i = 0; i < 200; ++i)
    in.push_back(int64_t(0x9e3779b97f4a7c15ull * uint64_t(i + 1)) >> (i % 40));
  for (const std::string m : {"rn", "rz", "rm", "rp"}) {
    Harness h("cvt." + m + ".f32.s64 %f0, %rd1;");
    for (int64_t x : in) {
      h["%rd1"] = uint64_t(x);
      h.run();
      // s + e == x exactly
      const double s = double(x);
      const double e = double((__int128)x - (__int128)s);
      EXPECT_EQ(hex(h["%f0"]), hex(bits(round_exact(s, e, m)))) << m << " " << x;
    }
  }
}

}  // namespace
