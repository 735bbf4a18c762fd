// Global accesses are checked against the allocation that the kernel's
// parameter pointer came from, not only against all registered storage.

#include <cstdint>
#include <vector>

#include "kavro_mla/kavro_device.h"
#include "tests/sim/sim_test_util.h"

namespace {

namespace dev = kavro::dev;

// Two tensors of one call, laid out back to back in memory, as an allocator
// may place them.
struct alignas(16) Arena {
  float a[16];  // [16]
  float b[16];  // [16]
};

struct Record {
  const float* a;
  float* b;
  const float* a_view;   // into the same allocation as a
  int64_t stride;        // plain numbers reach the kernel as they are
  const float* outside;  // a pointer to unregistered memory stays untagged
  int index;
};

Record g_seen;  // what the kernel received (thread 0)

// Thread 0 reads a[index] and writes it to b[0]; every thread records what it got.
void copy_kernel(Record r) {
  if (dev::thread_idx() != 0) return;
  g_seen = r;
  const float v = dev::ld_global(r.a + r.index);
  dev::st_global(r.b, v);
}

void write_kernel(Record r) {
  if (dev::thread_idx() == 0) dev::st_global(r.b + r.index, 7.0f);
}

void async_copy_kernel(Record r) {
  char* s = ::sim::dynamic_smem();
  if (dev::thread_idx() == 0) {
    dev::cp_async_16(s, r.a + r.index);
    dev::cp_async_commit();
    dev::cp_async_wait<0>();
  }
}

struct Provenance : testing::Test {
  Arena arena;
  float unregistered = 0;
  void SetUp() override {
    for (int i = 0; i < 16; ++i) {
      arena.a[i] = float(i);
      arena.b[i] = -1.0f;
    }
    ::sim::register_global(arena.a, sizeof arena.a);
    ::sim::register_global(arena.b, sizeof arena.b);
  }
  void TearDown() override { ::sim::clear_globals(); }
  Record record(int index) {
    return Record{arena.a, arena.b, arena.a + 8, 576, &unregistered, index};
  }
  template <class K>
  simtest::DeviceFault launch(K kernel, const Record& r) {
    dev::launch(kernel, "provenance_kernel", {1, 1, 1}, {32, 1, 1}, 64, nullptr, r);
    EXPECT_EQ(dev::last_error(), 0);  // asynchronous, as on a GPU
    simtest::DeviceFault f;
    f.error = ::sim::device_synchronize();
    f.detail = ::sim::device_error_detail();
    ::sim::device_reset();
    return f;
  }
};

TEST_F(Provenance, InRangeAccessesReachMemoryThroughTaggedPointers) {
  EXPECT_EQ(launch(copy_kernel, record(15)).error, ::sim::kSuccess);
  EXPECT_EQ(arena.b[0], 15.0f);
  // The kernel got pointers derived from the record's, equal among
  // themselves where the host's were; plain numbers are left alone.
  EXPECT_NE(g_seen.a, arena.a);  // tagged
  EXPECT_EQ(g_seen.a + 8, g_seen.a_view);
  EXPECT_EQ(g_seen.stride, 576);
  EXPECT_EQ(g_seen.outside, &unregistered);
  EXPECT_EQ(g_seen.index, 15);
  // Views of one allocation may reach all of it.
  Record r = record(-8);
  r.a = r.a_view;
  EXPECT_EQ(launch(copy_kernel, r).error, ::sim::kSuccess);
  EXPECT_EQ(arena.b[0], 0.0f);
}

TEST_F(Provenance, OverrunIntoTheNextTensorFaults) {
  // a[16] is b[0]: inside registered storage, outside a's allocation.
  const simtest::DeviceFault f = launch(copy_kernel, record(16));
  EXPECT_EQ(f.error, ::sim::kIllegalAddress);
  EXPECT_EQ(f.detail.rfind("out-of-range global access in provenance_kernel block (0,0,0) thread 0 "
                           "at ",
                           0),
            0u)
      << f.detail;
  EXPECT_NE(f.detail.find("ld.global of 4 bytes"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find("outside the allocation"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find("lands inside another allocation"), std::string::npos) << f.detail;
  EXPECT_EQ(arena.b[0], -1.0f);  // the faulting thread stopped before its store
}

TEST_F(Provenance, UnderrunStoreAndAsyncCopySourceFault) {
  // b[-1] is a[15].
  simtest::DeviceFault f = launch(write_kernel, record(-1));
  EXPECT_EQ(f.error, ::sim::kIllegalAddress);
  EXPECT_NE(f.detail.find("st.global of 4 bytes"), std::string::npos) << f.detail;
  EXPECT_EQ(arena.a[15], 15.0f);
  // A 16-byte copy of a[12..16) is fine, a[16..20) is b.
  EXPECT_EQ(launch(async_copy_kernel, record(12)).error, ::sim::kSuccess);
  f = launch(async_copy_kernel, record(16));
  EXPECT_EQ(f.error, ::sim::kIllegalAddress);
  EXPECT_NE(f.detail.find("cp.async source of 16 bytes"), std::string::npos) << f.detail;
}

TEST_F(Provenance, UntaggedPointersAreCheckedAgainstAllRegisteredStorage) {
  // Without provenance (a pointer captured outside the record, or checks off)
  // only the union of the registered ranges bounds the access.
  float got = 0;
  simtest::run({1, 1, 1}, {32, 1, 1}, 0, [&] {
    if (simtest::tid() == 0) ::sim::ld_global(&got, arena.a + 16, 4);
  });
  EXPECT_EQ(::sim::device_synchronize(), ::sim::kSuccess);
  EXPECT_EQ(got, -1.0f);
  ::sim::set_checks(false);
  EXPECT_EQ(launch(copy_kernel, record(16)).error, ::sim::kSuccess);
  ::sim::set_checks(true);
  EXPECT_EQ(g_seen.a, arena.a);  // not tagged
  EXPECT_EQ(arena.b[0], -1.0f);
}

}  // namespace
