// Planted synchronisation faults: each is detected and reported with its kind,
// kernel, block, thread and source place.

#include <string>
#include <vector>

#include "tests/sim/sim_test_util.h"

using simtest::fault_of;
using simtest::run;
using simtest::tid;

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

void put(char* p, int v) { sim::st_shared(p, &v, 4); }
constexpr int kPutLine = __LINE__ - 1;
int get(const char* p) {
  int v;
  sim::ld_shared(&v, p, 4);
  return v;
}

TEST(Race, MissingBarrierIsReportedWithBothPlaces) {
  const std::string f = fault_of(
      {2, 1, 1}, {64, 1, 1}, 256,
      [] {
        char* s = sim::dynamic_smem();
        if (sim::block_idx().x == 1) {
          if (tid() == 3) put(s + 8, 7);
          if (tid() == 40) get(s + 8);
        }
      },
      "racy");
  EXPECT_TRUE(has(f, "shared-memory race in racy block (1,0,0) thread 40 at ")) << f;
  EXPECT_TRUE(has(f, "race on byte offset 8 between thread 3 (write at ")) << f;
  EXPECT_TRUE(has(f, "test_faults.cpp:" + std::to_string(kPutLine) + ") and thread 40")) << f;
  EXPECT_TRUE(has(f, "and thread 40 (read at ")) << f;
}

TEST(Race, OrderedAccessesAreClean) {
  // The same exchange ordered by each kind of synchronisation.
  struct Case {
    const char* name;
    std::function<void()> body;
  };
  const std::vector<Case> cases = {
      {"syncthreads",
       [] {
         char* s = sim::dynamic_smem();
         if (tid() == 3) put(s, 1);
         sim::syncthreads();
         if (tid() == 40) get(s);
         sim::syncthreads();
         if (tid() == 3) put(s, 2);  // write after the other thread's read
       }},
      {"arrive then sync",
       [] {
         char* s = sim::dynamic_smem();
         if (tid() < 32) {
           if (tid() == 3) put(s, 1);
           sim::bar_arrive(5, 64);
         } else {
           sim::bar_sync(5, 64);
           get(s);  // every consumer lane reads: concurrent reads are fine
         }
       }},
      {"many readers then a write",
       [] {
         char* s = sim::dynamic_smem();
         get(s);  // 64 concurrent readers: a full read vector
         sim::syncthreads();
         if (tid() == 50) put(s, 1);
       }},
      {"syncwarp",
       [] {
         char* s = sim::dynamic_smem();
         if (tid() >= 32) return;
         put(s + 4 * tid(), tid());
         sim::syncwarp(~0u);
         get(s + 4 * (31 - tid()));
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(fault_of({1, 1, 1}, {64, 1, 1}, 256, c.body), "") << c.name;
}

TEST(Race, ArriveDoesNotOrderTheArriverAfterTheWaiters) {
  // bar.arrive releases the arriver's accesses to the waiters but acquires
  // nothing: a write by a waiter before the barrier races with the arriver.
  const std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 256, [] {
    char* s = sim::dynamic_smem();
    if (tid() < 32) {
      sim::bar_arrive(5, 64);
      if (tid() == 0) get(s);
    } else {
      if (tid() == 32) put(s, 1);
      sim::bar_sync(5, 64);
    }
  });
  EXPECT_TRUE(has(f, "race on byte offset 0 between thread 0 (read at")) << f;
  EXPECT_TRUE(has(f, "and thread 32 (write at")) << f;
}

TEST(Race, ReadsOfManyThreadsThenUnorderedWrite) {
  // Concurrent readers promote the byte to a read set; a write ordered after
  // only some of them still races with the rest.
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 256, [] {
    char* s = sim::dynamic_smem();
    get(s);
    if (tid() < 64) sim::bar_arrive(3, 96);
    if (tid() >= 64 && tid() < 96) {
      sim::bar_sync(3, 96);  // ordered after threads 0..95, not after warp 3
      if (tid() == 64) put(s, 1);
    }
  });
  EXPECT_TRUE(has(f, "race on byte offset 0 between thread 96 (read at")) << f;
  EXPECT_TRUE(has(f, "and thread 64 (write at")) << f;
}

TEST(Barrier, MismatchedCountsInOneInstance) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 0, [] {
    if (tid() < 32)
      sim::bar_sync(4, 64);
    else if (tid() < 64)
      sim::bar_sync(4, 96);
  });
  EXPECT_TRUE(has(f, "barrier count mismatch in test_kernel block (0,0,0) thread 32")) << f;
  EXPECT_TRUE(has(f, "count 96, thread 0 arrived at the same instance with count 64")) << f;
}

TEST(Barrier, ReductionAndPlainArrivalsDoNotMixInOneInstance) {
  // Warp 0 arrives with bar.red, warp 1 with bar.sync at the same barrier.
  const std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 0, [] {
    if (tid() < 32)
      sim::bar_red_or(6, 64, true);
    else
      sim::bar_sync(6, 64);
  });
  EXPECT_TRUE(has(f, "barrier kind mismatch in test_kernel block (0,0,0) thread 32")) << f;
  EXPECT_TRUE(has(f,
                  "arrives with bar.sync/bar.arrive, thread 0 arrived at the same instance "
                  "with bar.red"))
      << f;
}

TEST(Barrier, LanesOfOneWarpExecuteOneBarrierInstruction) {
  // Lane 9 of warp 1 reaches the barrier from another call site (or as the
  // other instruction); different warps at different sites are fine.
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* expect;  // "" for clean
  };
  const std::vector<Case> cases = {
      {"two bar.sync sites",
       [] {
         if (tid() == 41)
           sim::bar_sync(3, 64);
         else
           sim::bar_sync(3, 64);
       },
       "lane 9 executes bar.sync 3 here while lanes 0x000001ff of its warp executed bar.sync 3 "
       "at "},
      {"bar.arrive against bar.sync",
       [] {
         if (tid() == 41)
           sim::bar_arrive(3, 64);
         else
           sim::bar_sync(3, 64);
       },
       "lane 9 executes bar.arrive 3 here while lanes 0x000001ff of its warp executed bar.sync 3 "
       "at "},
      {"two syncthreads sites",
       [] {
         if (tid() == 41)
           sim::syncthreads();
         else
           sim::syncthreads();
       },
       "lane 9 executes bar.sync 0 here while lanes 0x000001ff of its warp executed bar.sync 0 "
       "at "},
      {"one site per warp",
       [] {
         if (tid() < 32)
           sim::bar_sync(3, 64);
         else
           sim::bar_sync(3, 64);
       },
       ""},
  };
  for (const Case& c : cases) {
    const std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 0, c.body);
    if (!*c.expect) {
      EXPECT_EQ(f, "") << c.name;
      continue;
    }
    EXPECT_TRUE(has(f, "divergent barrier in test_kernel block (0,0,0) thread 41 at ")) << f;
    EXPECT_TRUE(has(f, c.expect)) << c.name << ": " << f;
    EXPECT_TRUE(has(f, "test_faults.cpp:")) << f;
  }
}

TEST(Barrier, DeadlockListsWhatEachWarpWaitsOn) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 0, [] {
    const int w = tid() / 32;
    if (w < 2) sim::bar_sync(2, 96);                                         // warp 2 never arrives
    if (w == 2 && tid() % 32 < 8) sim::shfl(sim::Shfl::Xor, 0xffffu, 1, 2);  // 8..15 never come
    if (w == 3 || (w == 2 && tid() % 32 >= 8)) sim::syncthreads();
  });
  EXPECT_TRUE(has(f, "deadlock in test_kernel block (0,0,0) thread 0")) << f;
  EXPECT_TRUE(has(f, "warp 0 lanes 0xffffffff wait in bar.sync 2 (count 96, 64 arrived)")) << f;
  EXPECT_TRUE(has(f, "warp 1 lanes 0xffffffff wait in bar.sync 2 (count 96, 64 arrived)")) << f;
  EXPECT_TRUE(has(f, "warp 2 lanes 0x000000ff wait in shfl.bfly (mask 0x0000ffff)")) << f;
  EXPECT_TRUE(has(f, "warp 2 lanes 0xffffff00 wait in bar.sync 0 (count 128, 56 arrived)")) << f;
  EXPECT_TRUE(has(f, "warp 3 lanes 0xffffffff wait in bar.sync 0")) << f;
}

TEST(Barrier, ArriveOnlyCountsTowardCompletion) {
  // Two arrive-only warps and two waiting warps complete a 128-thread instance;
  // with one arriver missing the waiters deadlock.
  int released = 0;
  run({1, 1, 1}, {128, 1, 1}, 0, [&] {
    if (tid() < 64) {
      sim::bar_arrive(7, 128);
    } else {
      sim::bar_sync(7, 128);
      released++;
    }
  });
  EXPECT_EQ(released, 64);
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 0, [] {
    if (tid() < 32) sim::bar_arrive(7, 128);
    if (tid() >= 64) sim::bar_sync(7, 128);
  });
  EXPECT_TRUE(has(f, "bar.sync 7 (count 128, 96 arrived)")) << f;
}

TEST(AsyncCopy, WriteBeforeWaitAndCopyWithoutWaitBeforeBarrier) {
  alignas(16) static char src[64];
  sim::register_global(src, sizeof src);
  // A thread reading another thread's landed copy needs a barrier after the wait.
  std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 256, [] {
    char* s = sim::dynamic_smem();
    if (tid() == 0) {
      sim::cp_async(s, src, 16, 16);
      sim::cp_async_commit();
      sim::cp_async_wait(0);
    }
    if (tid() == 33) get(s);
  });
  EXPECT_TRUE(has(f, "shared-memory race")) << f;
  // Overwriting a destination in flight.
  f = fault_of({1, 1, 1}, {32, 1, 1}, 256, [] {
    char* s = sim::dynamic_smem();
    if (tid() != 0) return;
    sim::cp_async(s, src, 16, 16);
    put(s + 4, 1);
  });
  EXPECT_TRUE(has(f, "write to async-copy destination before cp.async.wait_group")) << f;
  sim::clear_globals();
}

TEST(Checks, OffSkipsHazardDetection) {
  sim::set_checks(false);
  const std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 256, [] {
    char* s = sim::dynamic_smem();
    if (tid() == 3) put(s, 1);
    if (tid() == 40) get(s);
  });
  sim::set_checks(true);
  EXPECT_EQ(f, "");
  EXPECT_TRUE(sim::checks_enabled());
}

}  // namespace

namespace {
// A helper that both branches of its caller call (with different arguments,
// so that the host compiler cannot merge the branches): on the GPU the
// inlined calls are two instructions, though they share one source line.
volatile int g_sink = 0;
__attribute__((always_inline)) inline void helper_bar(int v) {
  sim::bar_sync(1, 64);
  g_sink = v;
}
__attribute__((noinline)) void helper_bar_outlined() { sim::bar_sync(1, 64); }
__attribute__((always_inline)) inline uint32_t helper_shfl(uint32_t v) {
  return sim::shfl(sim::Shfl::Xor, 0xffffffffu, v, 1);
}
}  // namespace

TEST(Barrier, OneHelperLineFromTwoCallSitesIsTwoInstructions) {
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* expect;  // "" when no fault
  };
  const std::vector<Case> cases = {
      {"inlined barrier",
       [] {
         if (tid() == 41)
           helper_bar(1);
         else
           helper_bar(2);
       },
       "divergent barrier"},
      {"outlined barrier",
       [] {
         if (tid() == 41) {
           helper_bar_outlined();
           g_sink = 1;
         } else {
           helper_bar_outlined();
           g_sink = 2;
         }
       },
       "divergent barrier"},
      {"inlined shuffle",
       [] {
         if (tid() == 41)
           g_sink = int(helper_shfl(1));
         else
           g_sink = int(helper_shfl(2)) * 3;
       },
       "warp collective mismatch"},
      {"one call site", [] { helper_bar(tid()); }, ""},
  };
  for (const Case& c : cases) {
    const std::string f = fault_of({1, 1, 1}, {64, 1, 1}, 0, c.body);
    if (!*c.expect) {
      EXPECT_EQ(f, "") << c.name;
      continue;
    }
    EXPECT_TRUE(has(f, c.expect)) << c.name << ": " << f;
    EXPECT_TRUE(has(f, "the same line reached through another call chain")) << c.name << ": " << f;
  }
}
