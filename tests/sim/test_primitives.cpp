// Primitives of the emulator against hand-derived results.

#include <cmath>
#include <vector>

#include "sim/bits.h"
#include "tests/sim/sim_test_util.h"

using simtest::fault_of;
using simtest::run;
using simtest::tid;

namespace {

TEST(Launch, IndicesAndPrintfInBlockOrder) {
  sim::set_worker_threads(3);
  std::vector<int> out(3 * 2 * 8, -1);
  sim::register_global(out.data(), out.size() * sizeof(int));
  sim::clear_launch_log();
  run({3, 2, 1}, {4, 2, 1}, 0, [&] {
    const sim::Dim3 t = sim::thread_idx(), b = sim::block_idx(), bd = sim::block_dim(),
                    gd = sim::grid_dim();
    const int block = int(b.y * gd.x + b.x), thread = int(t.y * bd.x + t.x);
    const int v = block * 100 + int(t.y) * 10 + int(t.x);
    sim::st_global(&out[block * 8 + thread], &v, sizeof v);
    if (thread == 0) sim::device_printf("[%u,%u]", b.x, b.y);
  });
  sim::set_worker_threads(0);  // back to the default
  for (int blk = 0; blk < 6; ++blk)
    for (int ty = 0; ty < 2; ++ty)
      for (int tx = 0; tx < 4; ++tx)
        EXPECT_EQ(out[blk * 8 + ty * 4 + tx], blk * 100 + ty * 10 + tx);
  const auto log = sim::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].printf_output, "[0,0][1,0][2,0][0,1][1,1][2,1]");
  EXPECT_EQ(log[0].counters.global_store_bytes, 48u * sizeof(int));
  EXPECT_EQ(log[0].error, 0);
  sim::clear_globals();
}

TEST(Launch, RefusedConfigurationsUseRuntimeCodes) {
  struct Case {
    sim::Dim3 grid, block;
    size_t smem;
    int error;
  };
  const Case cases[] = {
      {{1, 1, 1}, {1025, 1, 1}, 0, sim::kInvalidConfiguration},
      {{1, 1, 1}, {32, 33, 1}, 0, sim::kInvalidConfiguration},  // 1056 threads
      {{1, 1, 1}, {0, 1, 1}, 0, sim::kInvalidConfiguration},
      {{1, 1, 1}, {1, 1, 65}, 0, sim::kInvalidConfiguration},
      {{0, 1, 1}, {32, 1, 1}, 0, sim::kInvalidConfiguration},
      {{1, 65536, 1}, {32, 1, 1}, 0, sim::kInvalidConfiguration},
      {{1, 1, 65536}, {32, 1, 1}, 0, sim::kInvalidConfiguration},
      {{1, 1, 1}, {32, 1, 1}, 49153, sim::kInvalidValue},  // above the 48 KiB default
  };
  static int func;
  for (const Case& c : cases) {
    sim::clear_launch_log();
    bool ran = false;
    run(
        c.grid, c.block, c.smem, [&] { ran = true; }, "refused", &func);
    EXPECT_FALSE(ran);
    EXPECT_EQ(sim::peek_last_error(), c.error);
    EXPECT_EQ(sim::get_last_error(), c.error);
    EXPECT_EQ(sim::get_last_error(), sim::kSuccess);  // reset when read
    const auto log = sim::launch_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error, c.error);
  }
  EXPECT_STREQ(sim::error_string(sim::kInvalidConfiguration), "invalid configuration argument");
  EXPECT_STREQ(sim::error_string(sim::kInvalidValue), "invalid argument");
  EXPECT_STREQ(sim::error_string(sim::kLaunchFailure), "unspecified launch failure");
  EXPECT_STREQ(sim::error_string(sim::kSuccess), "no error");
}

TEST(Launch, MaxDynamicSmemAttributeAndPlacement) {
  static int func;
  EXPECT_EQ(sim::func_set_max_dynamic_smem(&func, 232449), sim::kInvalidValue);
  EXPECT_EQ(sim::get_last_error(), sim::kInvalidValue);
  EXPECT_EQ(sim::func_set_max_dynamic_smem(&func, 232448 - 1024), sim::kSuccess);
  uint32_t static_addr = 0, dyn_addr = 0;
  uint64_t last = 0;
  run(
      {1, 1, 1}, {64, 1, 1}, 230400,
      [&] {
        char* s = static_cast<char*>(sim::static_smem(100, 16));
        char* d = sim::dynamic_smem();
        if (tid() == 0) {
          static_addr = sim::smem_addr(s);
          dyn_addr = sim::smem_addr(d);
          const uint64_t v = 0x1122334455667788ull;
          sim::st_shared(d + 230400 - 8, &v, 8);  // the last dynamic bytes are usable
          sim::ld_shared(&last, d + 230400 - 8, 8);
        }
      },
      "big_smem", &func);
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  EXPECT_EQ(static_addr, 0u);
  EXPECT_EQ(dyn_addr, 1024u);  // 1024-aligned, after the static array
  EXPECT_EQ(last, 0x1122334455667788ull);
  // One byte beyond the dynamic area is outside shared memory.
  const std::string f = fault_of({1, 1, 1}, {32, 1, 1}, 64, [&] {
    char* d = sim::dynamic_smem();
    char c = 0;
    sim::st_shared(d + 64, &c, 1);
  });
  EXPECT_NE(f.find("out-of-range shared access"), std::string::npos) << f;
}

TEST(Launch, DynamicSmemTakenBeforeStaticArrays) {
  // Dynamic smem still starts after the static arrays, on the function's
  // first launch too (the block reruns once the static size is known).
  static int func;
  uint32_t static_addr = 1, dyn_addr = 1;
  sim::clear_launch_log();
  run(
      {1, 1, 1}, {32, 1, 1}, 64,
      [&] {
        if (tid() == 0) sim::device_printf("start;");
        char* d = sim::dynamic_smem();
        char* s = static_cast<char*>(sim::static_smem(100, 16));
        if (tid() == 0) {
          dyn_addr = sim::smem_addr(d);
          static_addr = sim::smem_addr(s);
        }
      },
      "dyn_first", &func);
  EXPECT_EQ(static_addr, 0u);
  EXPECT_EQ(dyn_addr, 1024u);
  EXPECT_EQ(sim::launch_log().back().printf_output, "start;");
}

TEST(Sync, NamedBarrierCountsArriveOnlyWarps) {
  // Warps 0 and 1 wait at barrier 2 (96 threads); warp 2 only arrives after
  // writing; warp 3 does not take part. The waiters must see warp 2's data.
  std::vector<int> seen(64, -1);
  sim::register_global(seen.data(), seen.size() * sizeof(int));
  run({1, 1, 1}, {128, 1, 1}, 1024, [&] {
    int* buf = reinterpret_cast<int*>(sim::dynamic_smem());
    const int t = tid(), w = t / 32;
    if (w == 2) {
      const int v = 1000 + t;
      sim::st_shared(&buf[t - 64], &v, 4);
      sim::bar_arrive(2, 96);
    } else if (w < 2) {
      sim::bar_sync(2, 96);
      int v;
      sim::ld_shared(&v, &buf[t % 32], 4);
      sim::st_global(&seen[t], &v, 4);
    }
  });
  for (int t = 0; t < 64; ++t) EXPECT_EQ(seen[t], 1064 + t % 32);
  sim::clear_globals();
}

TEST(Sync, BarrierInstancesRepeatAndOrderMemory) {
  // Ping-pong over barrier 1 between two warps, alternating writer and reader;
  // every round is a new instance of the same barrier.
  std::vector<int> seen(8, 0);
  sim::register_global(seen.data(), seen.size() * sizeof(int));
  run({1, 1, 1}, {64, 1, 1}, 256, [&] {
    int* slot = reinterpret_cast<int*>(sim::dynamic_smem());
    const int t = tid();
    for (int round = 0; round < 8; ++round) {
      const bool writer = (t / 32) == (round & 1);
      if (writer && t % 32 == 0) sim::st_shared(slot, &round, 4);
      sim::bar_sync(1, 64);
      if (!writer && t % 32 == 0) {
        int v;
        sim::ld_shared(&v, slot, 4);
        sim::st_global(&seen[round], &v, 4);
      }
      sim::bar_sync(1, 64);
    }
  });
  for (int r = 0; r < 8; ++r) EXPECT_EQ(seen[r], r);
  sim::clear_globals();
}

TEST(Sync, BarrierReductionOrOverItsThreadsOnly) {
  // Barrier 9 over warps 0..3 (128 threads); warp 4 uses the same id in no
  // instance. Per round a single thread (or none) holds a true predicate:
  // every participant gets the OR, instance by instance.
  constexpr int kRounds = 6;
  const int holder[kRounds] = {-1, 0, 127, -1, 77, 31};
  std::vector<int> seen(kRounds * 128, -1);
  sim::register_global(seen.data(), seen.size() * sizeof(int));
  run({1, 1, 1}, {160, 1, 1}, 0, [&] {
    const int t = tid();
    if (t >= 128) return;
    for (int round = 0; round < kRounds; ++round) {
      const int v = sim::bar_red_or(9, 128, t == holder[round]) ? 1 : 0;
      sim::st_global(&seen[round * 128 + t], &v, 4);
    }
  });
  for (int round = 0; round < kRounds; ++round)
    for (int t = 0; t < 128; ++t)
      EXPECT_EQ(seen[round * 128 + t], holder[round] >= 0 ? 1 : 0) << round << " " << t;
  sim::clear_globals();
}

TEST(Sync, SyncthreadsIgnoresExitedWarps) {
  int count = 0;
  run({1, 1, 1}, {96, 1, 1}, 0, [&] {
    if (tid() >= 64) return;  // warp 2 exits early
    sim::syncthreads();
    sim::syncthreads();
    if (tid() == 0) count++;
  });
  EXPECT_EQ(count, 1);
}

TEST(Warp, ShuffleModes) {
  struct Case {
    sim::Shfl mode;
    int arg;
    uint32_t mask;
    int expect[32];  // source lane for each lane, -1 when not a member
  };
  auto make = [](sim::Shfl m, int arg, uint32_t mask) {
    Case c{m, arg, mask, {}};
    for (int l = 0; l < 32; ++l) {
      int src = l;
      switch (m) {
        case sim::Shfl::Idx:
          src = arg & 31;
          break;
        case sim::Shfl::Up:
          src = l - arg >= 0 ? l - arg : l;
          break;
        case sim::Shfl::Down:
          src = l + arg <= 31 ? l + arg : l;
          break;
        case sim::Shfl::Xor:
          src = (l ^ arg) <= 31 ? l ^ arg : l;
          break;
      }
      c.expect[l] = (mask >> l & 1) ? src : -1;
    }
    return c;
  };
  const Case cases[] = {
      make(sim::Shfl::Idx, 5, ~0u),         make(sim::Shfl::Idx, 37, ~0u),  // 37 & 31 = 5
      make(sim::Shfl::Up, 3, ~0u),          make(sim::Shfl::Down, 3, ~0u),
      make(sim::Shfl::Xor, 1, ~0u),         make(sim::Shfl::Xor, 16, ~0u),
      make(sim::Shfl::Xor, 32, ~0u),  // lane ^ 32 > 31: own value
      make(sim::Shfl::Xor, 4, 0x0000ffffu), make(sim::Shfl::Down, 2, 0xffff0000u),
      make(sim::Shfl::Up, 1, 0x0000ffffu),  make(sim::Shfl::Idx, 17, 0x00ff0000u | 0x00020000u),
  };
  // Spot checks of the table against hand values.
  EXPECT_EQ(cases[2].expect[2], 2);
  EXPECT_EQ(cases[2].expect[3], 0);
  EXPECT_EQ(cases[3].expect[29], 29);
  EXPECT_EQ(cases[3].expect[28], 31);
  EXPECT_EQ(cases[8].expect[30], 30);
  EXPECT_EQ(cases[9].expect[0], 0);
  for (const Case& c : cases) {
    std::vector<int> got(32, -1);
    run({1, 1, 1}, {32, 1, 1}, 0, [&] {
      const int l = tid();
      if (!(c.mask >> l & 1)) return;
      got[l] = int(sim::shfl(c.mode, c.mask, uint32_t(l * 10 + 7), c.arg));
    });
    for (int l = 0; l < 32; ++l)
      EXPECT_EQ(got[l], c.expect[l] < 0 ? -1 : c.expect[l] * 10 + 7)
          << "mode " << int(c.mode) << " arg " << c.arg << " lane " << l;
  }
}

TEST(Warp, ShuffleMaskFaults) {
  // Reading a lane outside the member mask.
  std::string f = fault_of({1, 1, 1}, {32, 1, 1}, 0, [] {
    if (tid() < 16) sim::shfl(sim::Shfl::Idx, 0xffffu, 1, 20);
  });
  EXPECT_NE(f.find("reads lane 20, which is not in the member mask"), std::string::npos) << f;
  // A mask without the calling lane.
  f = fault_of({1, 1, 1}, {32, 1, 1}, 0, [] {
    if (tid() == 3) sim::shfl(sim::Shfl::Xor, 0x1u, 1, 1);
  });
  EXPECT_NE(f.find("does not contain the calling lane 3"), std::string::npos) << f;
  // Lanes of one mask at different shuffles.
  f = fault_of({1, 1, 1}, {32, 1, 1}, 0, [] {
    if (tid() % 2)
      sim::shfl(sim::Shfl::Xor, ~0u, 1, 1);
    else
      sim::shfl(sim::Shfl::Down, ~0u, 1, 1);
  });
  EXPECT_NE(f.find("warp collective mismatch"), std::string::npos) << f;
  // A named lane that exits instead of joining.
  f = fault_of({1, 1, 1}, {32, 1, 1}, 0, [] {
    if (tid() < 8) sim::shfl(sim::Shfl::Xor, 0xffffu, 1, 1);
  });
  EXPECT_NE(f.find("thread 8 at "), std::string::npos) << f;
  EXPECT_NE(f.find("lane 8 exits while lanes 0x000000ff wait for it in shfl.bfly with mask "
                   "0x0000ffff"),
            std::string::npos)
      << f;
}

TEST(Warp, Ballot) {
  std::vector<uint32_t> got(32, 0);
  run({1, 1, 1}, {32, 1, 1}, 0, [&] {
    const int l = tid();
    got[l] = sim::ballot(~0u, l % 3 == 0);
  });
  for (int l = 0; l < 32; ++l) EXPECT_EQ(got[l], 0x49249249u);
  run({1, 1, 1}, {32, 1, 1}, 0, [&] {
    const int l = tid();
    if (l >= 8 && l < 16) got[l] = sim::ballot(0x0000ff00u, l & 1);
  });
  for (int l = 8; l < 16; ++l) EXPECT_EQ(got[l], 0x0000aa00u);
}

TEST(AsyncCopy, LandsAtWaitWithZeroFill) {
  alignas(16) uint8_t src[32];
  for (int i = 0; i < 32; ++i) src[i] = uint8_t(i + 1);
  sim::register_global(src, sizeof src);
  uint8_t before[16], after_first[32], after_all[32];
  sim::clear_launch_log();
  sim::set_checks(false);  // observe the bytes before the wait
  run({1, 1, 1}, {32, 1, 1}, 64, [&] {
    char* s = sim::dynamic_smem();
    if (tid() != 0) return;
    sim::cp_async(s, src, 16, 5);  // 5 bytes, 11 zero-filled
    sim::cp_async_commit();
    sim::cp_async(s + 16, src + 16, 16, 16);
    sim::cp_async_commit();
    sim::ld_shared(before, s, 16);
    sim::cp_async_wait(1);
    sim::ld_shared(after_first, s, 32);
    sim::cp_async_wait(0);
    sim::ld_shared(after_all, s, 32);
  });
  sim::set_checks(true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(before[i], 0xff);  // uninitialised pattern
  for (int i = 0; i < 16; ++i) EXPECT_EQ(after_first[i], i < 5 ? i + 1 : 0);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(after_first[i], 0xff);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(after_all[i], i + 1);
  EXPECT_EQ(sim::launch_log().back().counters.cp_async_bytes, 21u);

  // With checks on, touching a destination before its wait is a fault.
  const std::string f = fault_of({1, 1, 1}, {32, 1, 1}, 64, [&] {
    char* s = sim::dynamic_smem();
    if (tid() != 0) return;
    sim::cp_async(s, src, 16, 16);
    sim::cp_async_commit();
    sim::cp_async(s + 16, src + 16, 16, 16);
    sim::cp_async_commit();
    sim::cp_async_wait(1);
    uint8_t v[4];
    sim::ld_shared(v, s + 12, 4);  // landed
    sim::ld_shared(v, s + 20, 4);  // still in flight
  });
  EXPECT_NE(f.find("async-copy hazard"), std::string::npos) << f;
  EXPECT_NE(f.find("read of async-copy destination before cp.async.wait_group (byte offset 20)"),
            std::string::npos)
      << f;
  sim::clear_globals();
}

TEST(Maths, Ex2FlushToZero) {
  // ex2.approx.ftz.f32: normal results as without ftz, subnormal ones are +0,
  // a subnormal argument counts as 0.
  EXPECT_EQ(sim::ex2_approx_ftz(3.0f), 8.0f);
  EXPECT_EQ(sim::ex2_approx_ftz(-126.0f), 0x1p-126f);
  EXPECT_EQ(sim::ex2_approx_ftz(-126.5f), 0.0f);
  EXPECT_FALSE(std::signbit(sim::ex2_approx_ftz(-140.0f)));
  EXPECT_EQ(sim::ex2_approx_ftz(-140.0f), 0.0f);
  EXPECT_EQ(sim::ex2_approx_ftz(0x1p-140f), 1.0f);
  EXPECT_EQ(sim::ex2_approx_ftz(-0x1p-140f), 1.0f);
  EXPECT_EQ(sim::ex2_approx_ftz(-INFINITY), 0.0f);
  EXPECT_EQ(sim::ex2_approx_ftz(128.0f), INFINITY);
  EXPECT_TRUE(std::isnan(sim::ex2_approx_ftz(NAN)));
}

TEST(Maths, Ex2Lg2RangeHandling) {
  // Exact powers of two, including results and arguments in the subnormal range.
  EXPECT_EQ(sim::ex2_approx(3.0f), 8.0f);
  EXPECT_EQ(sim::ex2_approx(-126.0f), 0x1p-126f);
  EXPECT_EQ(sim::ex2_approx(-140.0f), 0x1p-140f);  // (2^-70)^2
  EXPECT_EQ(sim::ex2_approx(-149.0f), 0x1p-149f);
  EXPECT_EQ(sim::ex2_approx(-151.0f), 0.0f);
  EXPECT_EQ(sim::ex2_approx(-INFINITY), 0.0f);
  EXPECT_EQ(sim::ex2_approx(128.0f), INFINITY);
  EXPECT_TRUE(std::isnan(sim::ex2_approx(NAN)));
  // Below -126 the result is the square of the rounded half-range value.
  const float r = float(std::exp2(double(-130.3f) / 2));
  EXPECT_EQ(sim::as_u32(sim::ex2_approx(-130.3f)), sim::as_u32(r * r));
  EXPECT_NEAR(sim::ex2_approx(0.5f), std::sqrt(2.0), 1e-7);

  EXPECT_EQ(sim::lg2_approx(8.0f), 3.0f);
  EXPECT_EQ(sim::lg2_approx(0x1p-126f), -126.0f);
  EXPECT_EQ(sim::lg2_approx(0x1p-140f), -140.0f);  // log2(2^-116) - 24
  EXPECT_EQ(sim::lg2_approx(0x1p-149f), -149.0f);
  EXPECT_NEAR(sim::lg2_approx(3 * 0x1p-149f), std::log2(3.0) - 149, 1e-5);
  EXPECT_EQ(sim::lg2_approx(0.0f), -INFINITY);
  EXPECT_TRUE(std::isnan(sim::lg2_approx(-1.0f)));
  EXPECT_EQ(sim::lg2_approx(INFINITY), INFINITY);
}

TEST(Trap, EndsLaunchWithAsynchronousLaunchFailure) {
  sim::set_worker_threads(1);
  std::vector<int> ran(4, 0);
  sim::register_global(ran.data(), ran.size() * sizeof(int));
  sim::clear_launch_log();
  run({4, 1, 1}, {64, 1, 1}, 0, [&] {
    const int b = int(sim::block_idx().x);
    if (tid() == 0) {
      const int one = 1;
      sim::st_global(&ran[b], &one, 4);
      sim::device_printf("block %d\n", b);
    }
    sim::syncthreads();
    if (b == 1 && tid() == 3) sim::trap();
    sim::syncthreads();  // the others are abandoned here
    if (tid() == 0) sim::device_printf("block %d done\n", b);
  });
  sim::set_worker_threads(0);  // back to the default
  // The launch returns as queued: the error is reported by a later call.
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  EXPECT_EQ(sim::device_synchronize(), sim::kLaunchFailure);
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 0, 0}));  // no block starts after the trap
  const auto log = sim::launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].error, sim::kLaunchFailure);
  EXPECT_EQ(log[0].printf_output, "block 0\nblock 0 done\nblock 1\n");
  sim::clear_globals();

  // Threads that can still run reach their own printf and trap, as the lanes
  // of a warp execute the printf together before the trap.
  sim::device_reset();
  sim::clear_launch_log();
  run({1, 1, 1}, {64, 1, 1}, 0, [] {
    sim::device_printf("%d;", tid());
    sim::trap();
  });
  EXPECT_EQ(sim::device_synchronize(), sim::kLaunchFailure);
  std::string expect;
  for (int t = 0; t < 64; ++t) expect += std::to_string(t) + ";";
  EXPECT_EQ(sim::launch_log().back().printf_output, expect);
}

TEST(DeviceError, ReportedByTheNextCallAndStickyUntilReset) {
  static int func;
  int runs = 0;
  auto ok = [&] { runs++; };
  auto traps = [] { sim::trap(); };
  // What the host code sees after each call, as on a GPU running the kernel
  // asynchronously: the faulting launch returns success, the next call
  // (launch, attribute, synchronise) fails, and so does every call after it.
  run({1, 1, 1}, {32, 1, 1}, 0, traps, "traps", &func);
  EXPECT_EQ(sim::peek_last_error(), sim::kSuccess);
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  run({1, 1, 1}, {32, 1, 1}, 0, ok, "after", &func);
  EXPECT_EQ(runs, 0);  // the context is gone: nothing runs
  EXPECT_EQ(sim::get_last_error(), sim::kLaunchFailure);
  EXPECT_EQ(sim::get_last_error(), sim::kLaunchFailure);  // sticky: not reset when read
  EXPECT_EQ(sim::func_set_max_dynamic_smem(&func, 1024), sim::kLaunchFailure);
  EXPECT_EQ(sim::device_synchronize(), sim::kLaunchFailure);
  // A refused configuration on a dead context reports the context's error.
  run({1, 1, 1}, {2048, 1, 1}, 0, ok, "refused", &func);
  EXPECT_EQ(sim::get_last_error(), sim::kLaunchFailure);
  const auto log = sim::launch_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].error, sim::kLaunchFailure);  // the trap
  EXPECT_EQ(log[log.size() - 2].error, sim::kLaunchFailure);  // refused as the context is gone
  sim::device_reset();
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  run({1, 1, 1}, {32, 1, 1}, 0, ok, "after_reset", &func);
  EXPECT_EQ(runs, 32);
  EXPECT_EQ(sim::device_synchronize(), sim::kSuccess);
  // Configuration errors still fail at the launch itself and are not sticky.
  run({1, 1, 1}, {2048, 1, 1}, 0, ok, "refused", &func);
  EXPECT_EQ(sim::get_last_error(), sim::kInvalidConfiguration);
  EXPECT_EQ(sim::get_last_error(), sim::kSuccess);
  EXPECT_EQ(sim::device_synchronize(), sim::kSuccess);
  // The first device error is the one reported; a synchronise right after the
  // faulting launch is the first call that sees it.
  run({1, 1, 1}, {32, 1, 1}, 0, traps, "traps", &func);
  EXPECT_EQ(sim::device_synchronize(), sim::kLaunchFailure);
  EXPECT_NE(sim::device_error_detail().find("trap in traps block (0,0,0) thread 0"),
            std::string::npos)
      << sim::device_error_detail();
}

TEST(DeviceError, EachFaultKindHasTheRuntimesCode) {
  alignas(16) static float buf[16];
  sim::register_global(buf, sizeof buf);
  struct Case {
    const char* what;
    std::function<void()> body;
    int error;
    const char* kind;
  };
  const Case cases[] = {
      {"global past the end",
       [] {
         float v;
         sim::ld_global(&v, buf + 16, 4);
       },
       sim::kIllegalAddress, "out-of-range global access"},
      {"prefetch past the end", [] { sim::prefetch_l2(buf + 16); }, sim::kIllegalAddress,
       "out-of-range global access"},
      {"shared past the end",
       [] {
         char c = 0;
         sim::st_shared(sim::dynamic_smem() + 64, &c, 1);
       },
       sim::kIllegalAddress, "out-of-range shared access"},
      {"misaligned global",
       [] {
         float v[2];
         sim::ld_global(v, buf + 1, 8);
       },
       sim::kMisalignedAddress, "misaligned address"},
      {"trap", [] { sim::trap(); }, sim::kLaunchFailure, "trap"},
  };
  for (const Case& c : cases) {
    const simtest::DeviceFault f = simtest::device_fault_of({1, 1, 1}, {32, 1, 1}, 64, c.body);
    EXPECT_EQ(f.error, c.error) << c.what;
    EXPECT_EQ(f.detail.rfind(std::string(c.kind) + " in test_kernel block (0,0,0) thread 0 at ", 0),
              0u)
        << c.what << ": " << f.detail;
  }
  EXPECT_STREQ(sim::error_string(sim::kIllegalAddress), "an illegal memory access was encountered");
  EXPECT_STREQ(sim::error_string(sim::kMisalignedAddress), "misaligned address");
  sim::clear_globals();
}

TEST(Global, OutOfRangeAccessFaultsWithAddress) {
  std::vector<float> buf(16, 1.0f);
  sim::register_global(buf.data(), buf.size() * sizeof(float));
  float* end = buf.data() + 16;
  const std::string f = fault_of(
      {1, 1, 1}, {32, 1, 1}, 0,
      [&] {
        float v;
        sim::ld_global(&v, buf.data() + tid() % 16, 4);  // fine
        sim::prefetch_l2(buf.data() + tid() % 16);       // fine
        if (tid() == 7) sim::ld_global(&v, end, 4);      // just past the end
      },
      "oob_kernel");
  EXPECT_NE(f.find("out-of-range global access in oob_kernel block (0,0,0) thread 7 at "),
            std::string::npos)
      << f;
  char addr[32];
  snprintf(addr, sizeof addr, "%p", static_cast<void*>(end));
  EXPECT_NE(f.find(std::string("4 bytes at address ") + addr), std::string::npos) << f;
  EXPECT_NE(f.find("test_primitives.cpp:"), std::string::npos) << f;
  // A view registered inside a larger range does not hide the rest of it.
  sim::register_global(buf.data() + 2, 2 * sizeof(float));
  EXPECT_EQ(fault_of({1, 1, 1}, {32, 1, 1}, 0,
                     [&] {
                       float v;
                       sim::ld_global(&v, buf.data() + 12, 4);
                     }),
            "");
  sim::clear_globals();
}

}  // namespace
