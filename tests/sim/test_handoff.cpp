// The split kernel's warpgroup hand-off with its real pieces (Handoff,
// Split_sync, SharedStorageMLA) in a block of the kernel's shape: what the
// score warpgroup publishes reaches the same thread of the loader warpgroup,
// and a loader that skips the barrier is a race the emulator reports.

#include <cstdint>
#include <string>
#include <vector>

#include "kavro_mla/kavro_fwd_mla_kernel.h"
#include "tests/sim/sim_test_util.h"

namespace {

using Traits = Kavro_fwd_kernel_traits_mla<kHeadSizeQK, kQueryTileRows, kTokensPerBlock,
                                           kSplitThreads / 32, cutlass::bfloat16_t, kHeadSizeV>;
using Sync = kavro::detail::Split_sync<Traits>;
using Handoff = kavro::detail::Handoff<Traits>;
using Storage = kavro::SharedStorageMLA<Traits>;
using kavro::detail::Role;
constexpr int kProbRegs = Handoff::kProbRegs;

// What loader thread t received: probability pairs, rescale factors, row
// maxima and row sums.
struct Received {
  uint32_t p[kProbRegs];
  float factor[2], row_max[2], row_sum[2];
};
std::vector<Received> g_received(Traits::kWarpgroupThreads);

uint32_t prob_word(int t, int i) { return uint32_t(t) * 1000u + uint32_t(i); }

// One key block's hand-off and the final one. With skip_wait the loader
// reads the probabilities without waiting for them (a planted fault).
void handoff_block(bool skip_wait) {
  Storage& shared = *reinterpret_cast<Storage*>(sim::dynamic_smem());
  const int tidx = int(sim::thread_idx().x);
  const Role role = Role(tidx / Traits::kWarpgroupThreads);
  const int t = tidx % Traits::kWarpgroupThreads;
  if (role == Role::kScore) {
    uint32_t p[kProbRegs];
    for (int i = 0; i < kProbRegs; ++i) p[i] = prob_word(t, i);
    const float factor[2] = {0.5f * t, -1.f * t};
    Handoff::store_probs(shared.main, t, p, factor);
    Sync::probs_stored();
    const float row_max[2] = {2.f * t, 3.f * t}, row_sum[2] = {4.f * t, 5.f * t};
    Handoff::store_row_stats(shared.epilogue, t, row_max, row_sum);
    Sync::row_stats_stored();
  } else {
    Received& r = g_received[t];
    if (!skip_wait) Sync::wait_probs();
    Handoff::load_probs(shared.main, t, r.p, r.factor);
    Sync::wait_row_stats();
    Handoff::load_row_stats(shared.epilogue, t, r.row_max, r.row_sum);
  }
}

int g_func;  // keys the dynamic shared memory attribute

TEST(Handoff, TheLoaderThreadGetsWhatTheSameScoreThreadPublished) {
  sim::func_set_max_dynamic_smem(&g_func, int(sizeof(Storage)));
  simtest::run(
      {1, 1, 1}, {kSplitThreads, 1, 1}, sizeof(Storage), [] { handoff_block(false); },
      "handoff_block", &g_func);
  ASSERT_EQ(sim::device_synchronize(), sim::kSuccess) << sim::device_error_detail();
  for (int t = 0; t < Traits::kWarpgroupThreads; ++t) {
    const Received& r = g_received[t];
    for (int i = 0; i < kProbRegs; ++i) ASSERT_EQ(r.p[i], prob_word(t, i)) << t << " " << i;
    EXPECT_EQ(r.factor[0], 0.5f * t);
    EXPECT_EQ(r.factor[1], -1.f * t);
    EXPECT_EQ(r.row_max[0], 2.f * t);
    EXPECT_EQ(r.row_max[1], 3.f * t);
    EXPECT_EQ(r.row_sum[0], 4.f * t);
    EXPECT_EQ(r.row_sum[1], 5.f * t);
  }
}

TEST(Handoff, ALoaderThatSkipsTheProbabilityBarrierIsARace) {
  sim::func_set_max_dynamic_smem(&g_func, int(sizeof(Storage)));
  const std::string f = simtest::fault_of(
      {1, 1, 1}, {kSplitThreads, 1, 1}, sizeof(Storage), [] { handoff_block(true); },
      "handoff_block", &g_func);
  EXPECT_NE(f.find("shared-memory race in handoff_block block (0,0,0)"), std::string::npos) << f;
  // Both sites are the hand-off's, named by the header that holds them.
  EXPECT_NE(f.find("at kavro_mla/kavro_fwd_mla_protocol.h:"), std::string::npos) << f;
}

}  // namespace
