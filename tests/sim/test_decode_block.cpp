// A block shaped like the MLA decode kernel's: 256 threads, 230400 bytes of
// dynamic shared memory; warpgroup 1 streams 64-key blocks of the latent cache
// (64 x 576 bf16, K-major 128B-swizzled) with cp.async into a double buffer,
// warpgroup 0 computes S = Q K^T with 36 SS m64n64k16 issues, reduces rows with
// shuffles and hands P to warpgroup 1 through shared memory; both warpgroups
// accumulate O += P V with 4 RS m64n256k16 issues (V = the first 512 latent
// columns read MN-major from the same tile). Runs with every check on, so it
// doubles as a no-false-positive test, and reports the cost per key block.

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "sim/cute_shim.h"
#include "tests/sim/sim_test_util.h"

using simtest::run;
using simtest::tid;

namespace {

constexpr int kDim = 576;
constexpr uint32_t kTile = 64 * kDim * 2;  // 73728 bytes
constexpr uint32_t kP = 3 * kTile;         // P hand-off, 128 threads x 64 bytes
constexpr size_t kSmem = 230400;

// Byte offset of 16-byte chunk c (8 columns) of row r in a K-major SW128 tile
// of 64 rows: 8-row x 128-byte atoms, rows first, then column blocks of 64.
uint32_t tile_offset(int r, int c) {
  return uint32_t((r / 8) * 1024 + (c / 8) * 8192 + (r % 8) * 128 + (((c % 8) ^ (r % 8)) * 16));
}

uint64_t desc_k_sw128(uint32_t addr) {  // SBO 1024 (next 8 rows)
  return (addr >> 4) | (1ull << 16) | (uint64_t(1024 >> 4) << 32) | (1ull << 62);
}
uint64_t desc_mn_sw128(uint32_t addr) {  // LBO 8192 (next 64 columns), SBO 1024 (next 8 keys)
  return (addr >> 4) | (uint64_t(8192 >> 4) << 16) | (uint64_t(1024 >> 4) << 32) | (1ull << 62);
}

using SAtom = sim::gmma::MMA_64x64x16_F32BF16BF16_SS<cute::GMMA::Major::K, cute::GMMA::Major::K>;
using RAtom = sim::gmma::MMA_64x256x16_F32BF16BF16_RS<cute::GMMA::Major::K, cute::GMMA::Major::MN>;

template <size_t... I>
void s_mma(uint64_t a, uint64_t b, float* d, cute::GMMA::ScaleOut s, std::index_sequence<I...>) {
  SAtom::fma(a, b, d[I]..., s);
}
template <size_t... I>
void o_mma(const uint32_t* r, uint64_t b, float* d, std::index_sequence<I...>) {
  RAtom::fma(r[0], r[1], r[2], r[3], b, d[I]..., cute::GMMA::ScaleOut::One);
}

uint32_t pack_bf16(float lo, float hi) {
  return uint32_t(cutlass::bfloat16_t(lo).raw()) | (uint32_t(cutlass::bfloat16_t(hi).raw()) << 16);
}

float shfl_xor(float v, int m) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u = sim::shfl(sim::Shfl::Xor, ~0u, u, m);
  std::memcpy(&v, &u, 4);
  return v;
}

struct Data {
  std::vector<uint16_t> q, kv;
  std::vector<float> out;
};

Data make_data(int blocks) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.f, 1.f);
  Data d;
  d.q.resize(64 * kDim);
  d.kv.resize(size_t(blocks) * 64 * kDim);
  for (auto& x : d.q) x = cutlass::bfloat16_t(u(rng)).raw();
  for (auto& x : d.kv) x = cutlass::bfloat16_t(u(rng)).raw();
  d.out.assign(256 * 128, 0.f);
  return d;
}

// skip_wait_at: the key block at which warpgroup 0 skips the barrier that
// says the tile has landed (a planted fault), or -1.
void decode_block(Data& g, int blocks, int skip_wait_at = -1) {
  char* smem = sim::dynamic_smem();
  const uint32_t base = sim::smem_addr(smem);
  const int t = tid(), wg = t / 128, lt = t % 128;
  auto load_tile = [&](uint32_t dst, const uint16_t* src) {
    for (int i = 0; i < 36; ++i) {
      const int idx = lt + 128 * i, r = idx / 72, c = idx % 72;
      sim::cp_async(smem + dst + tile_offset(r, c), src + r * kDim + c * 8, 16, 16);
    }
    sim::cp_async_commit();
  };
  float o[128] = {};
  if (wg == 1) {
    load_tile(0, g.q.data());
    load_tile(kTile, g.kv.data());
  }
  for (int j = 0; j < blocks; ++j) {
    const uint32_t kbuf = kTile * (1 + (j & 1));
    if (wg == 1) {
      sim::cp_async_wait(0);
      sim::fence_proxy_async();  // the tiles are read by wgmma
    }
    if (wg == 1 || j != skip_wait_at) sim::bar_sync(1, 256);  // K_j (and Q) landed
    if (wg == 1 && j + 1 < blocks)
      load_tile(kTile * (1 + ((j + 1) & 1)), g.kv.data() + size_t(j + 1) * 64 * kDim);
    uint32_t pa[16];
    if (wg == 0) {
      float s[32];
      sim::wgmma_fence();
      for (int ks = 0; ks < 36; ++ks) {
        const uint32_t k_off = uint32_t((ks / 4) * 8192 + (ks % 4) * 32);
        s_mma(desc_k_sw128(base + k_off), desc_k_sw128(base + kbuf + k_off), s,
              ks ? cute::GMMA::ScaleOut::One : cute::GMMA::ScaleOut::Zero,
              std::make_index_sequence<32>{});
      }
      sim::wgmma_commit();
      sim::wgmma_wait(0);
      // Row maxima and sums over the four lanes that share a row.
      float mx[2] = {-INFINITY, -INFINITY}, sum[2] = {0, 0};
      for (int i = 0; i < 32; ++i) mx[(i / 2) % 2] = std::fmax(mx[(i / 2) % 2], s[i]);
      for (int r = 0; r < 2; ++r)
        for (int m = 1; m < 4; m *= 2) mx[r] = std::fmax(mx[r], shfl_xor(mx[r], m));
      float p[32];
      for (int i = 0; i < 32; ++i) {
        p[i] = sim::ex2_approx((s[i] - mx[(i / 2) % 2]) * 0.0601f);
        sum[(i / 2) % 2] += p[i];
      }
      for (int r = 0; r < 2; ++r)
        for (int m = 1; m < 4; m *= 2) sum[r] += shfl_xor(sum[r], m);
      const float scale = shfl_xor(1.0f / (sum[0] + sum[1]), 0);
      (void)shfl_xor(scale, 0);
      // Accumulator -> A fragment: k-block kk takes d[8kk .. 8kk+7].
      for (int i = 0; i < 16; ++i) pa[i] = pack_bf16(p[2 * i], p[2 * i + 1]);
      for (int i = 0; i < 8; ++i) sim::st_shared(smem + kP + lt * 64 + i * 8, &pa[2 * i], 8);
      sim::bar_arrive(2, 256);
    } else {
      sim::bar_sync(2, 256);
      for (int i = 0; i < 8; ++i) sim::ld_shared(&pa[2 * i], smem + kP + lt * 64 + i * 8, 8);
    }
    sim::wgmma_fence();
    for (int kk = 0; kk < 4; ++kk)
      o_mma(pa + 4 * kk, desc_mn_sw128(base + kbuf + uint32_t(wg * 4 * 8192 + kk * 2048)), o,
            std::make_index_sequence<128>{});
    sim::wgmma_commit();
    sim::wgmma_wait(0);
  }
  for (int i = 0; i < 128; ++i) sim::st_global(&g.out[size_t(t) * 128 + i], &o[i], 4);
}

struct Cost {
  double wall_ms, cpu_ms;  // cpu: the launching thread, which runs a one-block grid itself
};

double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

Cost time_launch(Data& g, int blocks) {
  sim::register_global(g.q.data(), g.q.size() * 2);
  sim::register_global(g.kv.data(), g.kv.size() * 2);
  sim::register_global(g.out.data(), g.out.size() * 4);
  static int func;
  sim::func_set_max_dynamic_smem(&func, int(kSmem));
  const double c0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  run(
      {1, 1, 1}, {256, 1, 1}, kSmem, [&] { decode_block(g, blocks); }, "decode_block", &func);
  const auto t1 = std::chrono::steady_clock::now();
  const double c1 = thread_cpu_ms();
  sim::clear_globals();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0};
}

TEST(DecodeBlock, RunsCleanWithChecksAndReportsCost) {
  constexpr int kBlocks = 6;
  Data g = make_data(kBlocks);
  time_launch(g, 1);  // warm-up: worker state, stacks
  sim::clear_launch_log();
  const Cost with_checks = time_launch(g, kBlocks);
  ASSERT_EQ(sim::get_last_error(), sim::kSuccess);
  const auto rec = sim::launch_log().back();
  EXPECT_EQ(rec.counters.cp_async_bytes, uint64_t(kBlocks + 1) * kTile);
  EXPECT_EQ(rec.counters.mma_ops, uint64_t(kBlocks) * (36 + 2 * 4));
  EXPECT_EQ(rec.counters.mma_flops,
            uint64_t(kBlocks) * (36 * 2ull * 64 * 64 * 16 + 8 * 2ull * 64 * 256 * 16));
  std::vector<float> first = g.out;
  for (float v : first) ASSERT_TRUE(std::isfinite(v));

  sim::set_checks(false);
  const Cost without = time_launch(g, kBlocks);
  sim::set_checks(true);
  EXPECT_EQ(g.out, first);  // checks do not change results
  printf(
      "decode block, per 64-key block: %.2f ms (cpu %.2f) with checks, %.2f ms (cpu %.2f) "
      "without\n",
      with_checks.wall_ms / kBlocks, with_checks.cpu_ms / kBlocks, without.wall_ms / kBlocks,
      without.cpu_ms / kBlocks);
}

TEST(DecodeBlock, MissingLandedBarrierIsCaught) {
  // Warpgroup 0 runs ahead into the second tile while its copies are in flight.
  Data g = make_data(2);
  sim::register_global(g.q.data(), g.q.size() * 2);
  sim::register_global(g.kv.data(), g.kv.size() * 2);
  sim::register_global(g.out.data(), g.out.size() * 4);
  static int func;
  sim::func_set_max_dynamic_smem(&func, int(kSmem));
  const std::string f = simtest::fault_of(
      {1, 1, 1}, {256, 1, 1}, kSmem, [&] { decode_block(g, 2, 1); }, "decode_block", &func);
  sim::clear_globals();
  EXPECT_NE(f.find("async-copy hazard in decode_block block (0,0,0) thread "), std::string::npos)
      << f;
  EXPECT_NE(f.find("read of async-copy destination before cp.async.wait_group (byte offset " +
                   std::to_string(2 * kTile) + ")"),
            std::string::npos)
      << f;
}

}  // namespace
