// The PTX executor on small hand-written modules: shfl.sync's segment and
// clamp rules and its predicate against CUDA's width semantics of
// __shfl*_sync, a source lane outside the member mask, and a fault report
// naming the PTX line and instruction.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/sim_test_util.h"

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// One warp: lane l shuffles 100 l + 7 with b, c, mask from the parameters and
// stores {value, predicate} at out[l]; lanes >= `active` skip the shuffle.
std::string shfl_module(const char* mode) {
  return std::string(R"(.version 9.0
.target sm_90a
.address_size 64

.visible .entry shfl_test(
	.param .u64 p_out,
	.param .u32 p_b,
	.param .u32 p_c,
	.param .u32 p_mask,
	.param .u32 p_active
)
{
	.reg .pred %p<4>;
	.reg .b32 %r<16>;
	.reg .b64 %rd<8>;

	ld.param.u64 %rd1, [p_out];
	ld.param.u32 %r1, [p_b];
	ld.param.u32 %r2, [p_c];
	ld.param.u32 %r3, [p_mask];
	ld.param.u32 %r8, [p_active];
	mov.u32 %r4, %tid.x;
	setp.ge.u32 %p2, %r4, %r8;
	@%p2 bra $L_done;
	mad.lo.s32 %r5, %r4, 100, 7;
	shfl.sync.)") +
         mode + R"(.b32 %r6|%p1, %r5, %r1, %r2, %r3;
	selp.u32 %r7, 1, 0, %p1;
	mul.wide.u32 %rd2, %r4, 8;
	add.s64 %rd3, %rd1, %rd2;
	st.global.v2.u32 [%rd3], {%r6, %r7};
$L_done:
	ret;
}
)";
}

struct Record {
  uint32_t* out;
  uint32_t b, c, mask, active;
};
static_assert(sizeof(Record) == 24, "the .param list: u64 then four u32");

struct Case {
  const char* mode;
  int width;  // CUDA's width argument
  uint32_t b;
};

// CUDA's __shfl_sync/_up/_down/_xor with `width`: source lane and whether the
// value came from it (else the lane's own value).
void reference(const Case& c, int lane, int* src, bool* ok) {
  const int w = c.width, base = lane / w * w;
  const std::string m = c.mode;
  if (m == "idx") {
    *src = base + int(c.b % 32) % w;
    *ok = true;
  } else if (m == "up") {
    const int j = lane - int(c.b % 32);
    *ok = j >= base;
    *src = *ok ? j : lane;
  } else if (m == "down") {
    const int j = lane + int(c.b % 32);
    *ok = j < base + w;
    *src = *ok ? j : lane;
  } else {
    const int j = lane ^ int(c.b % 32);
    *ok = j < base + w;  // earlier segments are reachable, later ones are not
    *src = *ok ? j : lane;
  }
}

TEST(PtxShfl, SegmentAndClampRulesAgainstCudaWidthSemantics) {
  std::vector<Case> cases;
  for (const char* mode : {"idx", "up", "down", "bfly"})
    for (int width : {32, 16, 8, 4, 1})
      for (uint32_t b : {0u, 1u, 3u, 5u, 17u, 31u, 33u, 40u}) cases.push_back({mode, width, b});
  for (const Case& c : cases) {
    std::vector<uint32_t> out(64, 0xdeadbeefu);
    sim::register_global(out.data(), out.size() * 4);
    const uint32_t seg = uint32_t(32 - c.width) << 8;
    Record rec{out.data(), c.b, std::string(c.mode) == "up" ? seg : seg | 0x1f, 0xffffffffu, 32};
    sim::launch_ptx(shfl_module(c.mode), "shfl.ptx", "shfl_test", {1, 1, 1}, {32, 1, 1}, 0, &rec,
                    sizeof rec);
    EXPECT_EQ(sim::device_synchronize(), sim::kSuccess);
    sim::unregister_global(out.data());
    for (int lane = 0; lane < 32; ++lane) {
      int src;
      bool ok;
      reference(c, lane, &src, &ok);
      EXPECT_EQ(out[2 * lane], uint32_t(100 * src + 7))
          << c.mode << " width " << c.width << " b " << c.b << " lane " << lane;
      EXPECT_EQ(out[2 * lane + 1], ok ? 1u : 0u)
          << c.mode << " width " << c.width << " b " << c.b << " lane " << lane;
    }
  }
}

TEST(PtxShfl, SourceLaneOutsideTheMemberMaskFaultsAtItsPtxLine) {
  // Lanes 0..15 shuffle with mask 0xffff; lane 3 reads lane 3 ^ 16.
  std::vector<uint32_t> out(64, 0);
  sim::register_global(out.data(), out.size() * 4);
  Record rec{out.data(), 16, 0x1f, 0xffffu, 16};
  std::string f;
  try {
    sim::launch_ptx(shfl_module("bfly"), "shfl.ptx", "shfl_test", {1, 1, 1}, {32, 1, 1}, 0, &rec,
                    sizeof rec);
  } catch (const sim::Fault& e) {
    f = e.what();
  }
  sim::unregister_global(out.data());
  EXPECT_TRUE(has(f, "invalid warp collective in shfl_test block (0,0,0) thread ")) << f;
  EXPECT_TRUE(has(f, " at shfl.ptx:26: `shfl.sync.bfly.b32 %r6|%p1, %r5, %r1, %r2, %r3;`")) << f;
  EXPECT_TRUE(has(f, "which is not in the member mask 0x0000ffff")) << f;
}

TEST(PtxExec, RecordOfAnotherSizeThanTheParamListIsRefused) {
  Record rec{nullptr, 0, 0x1f, 0xffffffffu, 32};
  std::string f;
  try {
    sim::launch_ptx(shfl_module("idx"), "shfl.ptx", "shfl_test", {1, 1, 1}, {32, 1, 1}, 0, &rec,
                    16);
  } catch (const sim::Fault& e) {
    f = e.what();
  }
  EXPECT_EQ(f, "parameter record of kernel shfl_test has 16 bytes, its PTX declares 24");
}

// A register read before the thread wrote it: thread 3 skips the write of
// %r1 and then adds it. The register file keeps what the previous block (or
// kernel) left there, so without the check the sum would be silently wrong.
TEST(PtxExec, RegisterReadBeforeItsWriteFaultsAtItsPtxLine) {
  const std::string text = R"(.version 9.0
.target sm_90a
.address_size 64

.visible .entry unwritten(
	.param .u64 p_out
)
{
	.reg .pred %p<2>;
	.reg .b32 %r<4>;
	.reg .b64 %rd<4>;

	ld.param.u64 %rd1, [p_out];
	mov.u32 %r0, %tid.x;
	setp.eq.u32 %p1, %r0, SKIP;
	@%p1 bra $L_add;
	mov.u32 %r1, 7;
$L_add:
	add.s32 %r2, %r1, 1;
	mul.wide.u32 %rd2, %r0, 4;
	add.s64 %rd3, %rd1, %rd2;
	st.global.u32 [%rd3], %r2;
	ret;
}
)";
  auto module = [&](const char* skip) {
    std::string t = text;
    t.replace(t.find("SKIP"), 4, skip);
    return t;
  };
  std::vector<uint32_t> out(32, 0);
  sim::register_global(out.data(), out.size() * 4);
  uint32_t* rec = out.data();
  // Every thread writes %r1 when none skips (tid 32 does not exist): no fault.
  sim::launch_ptx(module("32"), "unwritten.ptx", "unwritten", {1, 1, 1}, {32, 1, 1}, 0, &rec,
                  sizeof rec);
  EXPECT_EQ(sim::device_synchronize(), sim::kSuccess);
  for (uint32_t v : out) EXPECT_EQ(v, 8u);
  std::string f;
  try {
    sim::launch_ptx(module("3"), "unwritten.ptx", "unwritten", {2, 1, 1}, {32, 1, 1}, 0, &rec,
                    sizeof rec);
  } catch (const sim::Fault& e) {
    f = e.what();
  }
  sim::unregister_global(out.data());
  EXPECT_TRUE(has(f, "uninitialised register in unwritten block (0,0,0) thread 3 ")) << f;
  EXPECT_TRUE(has(f, " at unwritten.ptx:19: `add.s32 %r2, %r1, 1;`")) << f;
  EXPECT_TRUE(has(f, "register %r1 is read before this thread has written it")) << f;
}

TEST(PtxPrefetch, AnAddressOutsideTheTensorsIsAnIllegalAddress) {
  // One thread asks L2 for the byte at out + offset: a hint the hardware
  // drops for any address, which the emulator checks as a load of it.
  const std::string text = R"(.version 9.0
.target sm_90a
.address_size 64

.visible .entry prefetch_test(
	.param .u64 p_out,
	.param .u64 p_offset
)
{
	.reg .b64 %rd<4>;

	ld.param.u64 %rd1, [p_out];
	ld.param.u64 %rd2, [p_offset];
	add.s64 %rd3, %rd1, %rd2;
	prefetch.global.L2 [%rd3];
	ret;
}
)";
  std::vector<uint32_t> out(32, 0);
  sim::register_global(out.data(), out.size() * 4);
  struct {
    uint32_t* out;
    uint64_t offset;
  } rec{out.data(), 127};
  sim::launch_ptx(text, "prefetch.ptx", "prefetch_test", {1, 1, 1}, {1, 1, 1}, 0, &rec, sizeof rec);
  EXPECT_EQ(sim::device_synchronize(), sim::kSuccess);
  rec.offset = 128;  // one past the end
  sim::launch_ptx(text, "prefetch.ptx", "prefetch_test", {1, 1, 1}, {1, 1, 1}, 0, &rec, sizeof rec);
  EXPECT_EQ(sim::device_synchronize(), sim::kIllegalAddress);
  const std::string f = sim::device_error_detail();
  sim::unregister_global(out.data());
  sim::device_reset();
  EXPECT_TRUE(has(f, "out-of-range global access in prefetch_test block (0,0,0) thread 0")) << f;
  EXPECT_TRUE(has(f, " at prefetch.ptx:15")) << f;
  EXPECT_TRUE(has(f, "prefetch.global.L2 of 1 bytes")) << f;
}

}  // namespace
