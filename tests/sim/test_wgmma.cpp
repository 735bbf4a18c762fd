// Warpgroup MMA against an independent construction: operand tiles laid out
// in shared memory with CuTe's canonical GMMA layouts, descriptors from
// cute::GMMA::make_gmma_desc, fragment ownership from CuTe's ALayout/CLayout,
// results compared with a float64 product.

#include <cmath>
#include <cstring>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <random>
#include <utility>
#include <vector>

#include "tests/sim/sim_test_util.h"

using simtest::fault_of;
using simtest::run;
using simtest::tid;

namespace {

using cute::GMMA::Major;
using cute::GMMA::ScaleIn;
using cute::GMMA::ScaleOut;
using BF16 = cutlass::bfloat16_t;
using F16 = cutlass::half_t;

enum class Sw { Inter, B32, B64, B128 };

template <class T, Major M, Sw S>
auto atom() {
  using namespace cute::GMMA;
  if constexpr (M == Major::K) {
    if constexpr (S == Sw::Inter) return Layout_K_INTER_Atom<T>{};
    if constexpr (S == Sw::B32) return Layout_K_SW32_Atom<T>{};
    if constexpr (S == Sw::B64) return Layout_K_SW64_Atom<T>{};
    if constexpr (S == Sw::B128) return Layout_K_SW128_Atom<T>{};
  } else {
    if constexpr (S == Sw::Inter) return Layout_MN_INTER_Atom<T>{};
    if constexpr (S == Sw::B32) return Layout_MN_SW32_Atom<T>{};
    if constexpr (S == Sw::B64) return Layout_MN_SW64_Atom<T>{};
    if constexpr (S == Sw::B128) return Layout_MN_SW128_Atom<T>{};
  }
}

// A (rows x K) tile in smem at `p` with the canonical layout of (M, S).
template <class T, Major M, Sw S, int Rows, int K>
auto smem_tile(void* p) {
  return cute::make_tensor(
      cute::make_smem_ptr(static_cast<T*>(p)),
      cute::tile_to_shape(atom<T, M, S>(), cute::Shape<cute::Int<Rows>, cute::Int<K>>{}));
}

// Descriptors of the four k-blocks of a (Rows x 64) tile, made by CuTe on a
// host buffer with the same 1024-byte alignment. A host buffer has no shared
// address (sim/cuda_shared_address.h), so the start address is left 0 here
// and added in the kernel from the emulator's smem_addr.
struct TileDescs {
  uint64_t desc[4];
  uint32_t offset[4];  // byte offset of element (0, 16 kb) from the tile base

  uint64_t at(const void* base, int kb, int layout = -1) const {
    cute::GmmaDescriptor d(desc[kb]);
    d.bitfield.start_address_ = uint16_t((sim::smem_addr(base) + offset[kb]) >> 4);
    if (layout >= 0) d.bitfield.layout_type_ = uint8_t(layout);
    return d.desc_;
  }
};

template <class T, Major M, Sw S, int Rows>
TileDescs host_descs() {
  alignas(1024) static T host[Rows * 64];
  auto tile = smem_tile<T, M, S, Rows, 64>(host);
  TileDescs r;
  for (int kb = 0; kb < 4; ++kb) {
    auto k =
        cute::local_tile(tile, cute::Shape<cute::Int<Rows>, cute::_16>{}, cute::make_coord(0, kb));
    cute::GmmaDescriptor d = cute::GMMA::make_gmma_desc<M>(k);
    d.bitfield.start_address_ = 0;
    r.desc[kb] = d.desc_;
    r.offset[kb] = uint32_t(reinterpret_cast<char*>(&k(0, 0)) - reinterpret_cast<char*>(host));
  }
  return r;
}

template <class Atom, size_t... I>
void fma_ss(uint64_t a, uint64_t b, float* d, ScaleOut s, std::index_sequence<I...>) {
  Atom::fma(a, b, d[I]..., s);
}
template <class Atom, size_t... I>
void fma_rs(const uint32_t* r, uint64_t b, float* d, ScaleOut s, std::index_sequence<I...>) {
  Atom::fma(r[0], r[1], r[2], r[3], b, d[I]..., s);
}

template <class T, int N, Major MA, Major MB, ScaleIn SB>
struct AtomFor {};
#define ATOMS(T, N, NAME)                                                                 \
  template <Major MA, Major MB, ScaleIn SB>                                               \
  struct AtomFor<T, N, MA, MB, SB> {                                                      \
    using SS = sim::gmma::MMA_64x##N##x16_F32##NAME##_SS<MA, MB, ScaleIn::One, SB>;       \
    using RS = sim::gmma::MMA_64x##N##x16_F32##NAME##_RS<Major::K, MB, ScaleIn::One, SB>; \
  };
ATOMS(BF16, 64, BF16BF16)
ATOMS(BF16, 256, BF16BF16)
ATOMS(F16, 64, F16F16)
ATOMS(F16, 256, F16F16)
#undef ATOMS

struct Problem {
  int n, k;
  std::vector<float> a, b, c;  // a[m][k], b[n][k], c[m][n]
};

template <class T>
Problem make_problem(int n, int k, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.f, 2.f);
  Problem p{n, k, {}, {}, {}};
  p.a.resize(64 * k);
  p.b.resize(size_t(n) * k);
  p.c.resize(64 * size_t(n));
  for (float& x : p.a) x = float(T(u(rng)));  // exactly representable
  for (float& x : p.b) x = float(T(u(rng)));
  for (float& x : p.c) x = u(rng);
  return p;
}

struct Options {
  bool scale_d = true;
  int corrupt_b_layout = -1;  // descriptor layout type planted for B
};

// Runs D = A * B^T (+ C) over p.k / 16 chained wgmma issues and returns D[m][n].
template <class T, int N, bool RS, Major MA, Sw SA, Major MB, Sw SB, ScaleIn NB = ScaleIn::One>
std::vector<float> run_mma(const Problem& p, Options o = {}) {
  constexpr int kK = 64;  // smem tile K extent (a multiple of every atom's K)
  using Atoms = AtomFor<T, N, MA, MB, NB>;
  constexpr sim::MmaType kType = std::is_same_v<T, BF16> ? sim::MmaType::BF16 : sim::MmaType::F16;
  std::vector<float> out(64 * N, NAN);
  const TileDescs descs_a = host_descs<T, MA, SA, 64>(), descs_b = host_descs<T, MB, SB, N>();
  sim::register_global(out.data(), out.size() * sizeof(float));
  run({1, 1, 1}, {128, 1, 1}, 48 * 1024, [&] {
    char* smem = sim::dynamic_smem();
    auto sA = smem_tile<T, MA, SA, 64, kK>(smem);
    auto sB = smem_tile<T, MB, SB, N, kK>(smem + 8192);
    const int t = tid();
    if (t == 0) {
      for (int m = 0; m < 64; ++m)
        for (int k = 0; k < p.k; ++k) sA(m, k) = T(p.a[m * p.k + k]);
      for (int n = 0; n < N; ++n)
        for (int k = 0; k < p.k; ++k) sB(n, k) = T(p.b[n * p.k + k]);
    }
    sim::syncthreads();
    const auto clayout = cute::GMMA::CLayout_64xN<N>{};
    float d[N / 2];
    for (int v = 0; v < N / 2; ++v) {
      const int idx = clayout(t, v);
      d[v] = p.c[(idx % 64) * N + idx / 64];
    }
    // A fragments of every k-block: written before the fence, unchanged until the wait.
    uint32_t ra[kK / 16][4];
    if constexpr (RS) {
      const auto alayout = cute::GMMA::ALayout_64x16{};
      for (int kb = 0; kb < p.k / 16; ++kb)
        for (int i = 0; i < 4; ++i) {
          uint32_t half[2];
          for (int h = 0; h < 2; ++h) {
            const int idx = alayout(t, 2 * i + h);
            half[h] = T(p.a[(idx % 64) * p.k + kb * 16 + idx / 64]).raw();
          }
          ra[kb][i] = half[0] | (half[1] << 16);
        }
    }
    sim::wgmma_fence();
    for (int kb = 0; kb < p.k / 16; ++kb) {
      const ScaleOut s = (kb == 0 && !o.scale_d) ? ScaleOut::Zero : ScaleOut::One;
      const uint64_t db = descs_b.at(smem + 8192, kb, o.corrupt_b_layout);
      if constexpr (RS) {
        const uint32_t* r = ra[kb];
        if constexpr (N == 64 || N == 256) {
          fma_rs<typename Atoms::RS>(r, db, d, s, std::make_index_sequence<N / 2>{});
        } else {
          float* regs[N / 2];
          for (int v = 0; v < N / 2; ++v) regs[v] = &d[v];
          const uint32_t* const ar[4] = {&r[0], &r[1], &r[2], &r[3]};
          sim::wgmma_issue(N, kType, true, 0, ar, db, regs, int(s), 1, NB == ScaleIn::Neg ? -1 : 1,
                           0, int(MB), SIM_HERE);
        }
      } else if constexpr (N == 64 || N == 256) {
        fma_ss<typename Atoms::SS>(descs_a.at(smem, kb), db, d, s,
                                   std::make_index_sequence<N / 2>{});
      } else {  // no atom for this N: the issue primitive directly
        float* regs[N / 2];
        for (int v = 0; v < N / 2; ++v) regs[v] = &d[v];
        sim::wgmma_issue(N, kType, false, descs_a.at(smem, kb), nullptr, db, regs, int(s), 1,
                         NB == ScaleIn::Neg ? -1 : 1, int(MA), int(MB), SIM_HERE);
      }
    }
    sim::wgmma_commit();
    sim::wgmma_wait(0);
    for (int v = 0; v < N / 2; ++v) {
      const int idx = clayout(t, v);
      sim::st_global(&out[(idx % 64) * N + idx / 64], &d[v], 4);
    }
  });
  sim::clear_globals();
  return out;
}

// Largest error relative to sum |a||b| + |c| against a float64 product.
double max_rel_error(const Problem& p, const std::vector<float>& d, bool scale_d, double sign_b) {
  double worst = 0;
  for (int m = 0; m < 64; ++m)
    for (int n = 0; n < p.n; ++n) {
      double ref = scale_d ? p.c[m * p.n + n] : 0.0, mag = std::fabs(ref);
      for (int k = 0; k < p.k; ++k) {
        const double prod = double(p.a[m * p.k + k]) * sign_b * double(p.b[n * p.k + k]);
        ref += prod;
        mag += std::fabs(prod);
      }
      const double e = std::fabs(double(d[m * p.n + n]) - ref) / (mag + 1e-30);
      worst = std::isnan(d[m * p.n + n]) ? INFINITY : std::max(worst, e);
    }
  return worst;
}

constexpr double kTol = 1e-6;  // float accumulation of <= 64 exact products

// One product per row: element type, width N, A from shared memory (SS) or
// registers (RS), each operand's major-ness and swizzle, B's sign, and whether
// C is accumulated. Widths with a CuTe atom (64, 256) go through it, the
// others through the issue primitive directly.
struct ProductCase {
  const char* name;
  int n, k;
  unsigned seed;
  bool scale_d;   // D = A B^T + C; false: D = A B^T (scale-d 0 on the first issue)
  double sign_b;  // -1 for ScaleIn::Neg on B
  Problem (*make)(int n, int k, unsigned seed);
  std::vector<float> (*run)(const Problem&, Options);
};

const ProductCase kProducts[] = {
    {"SsKMajorSw128Bf16N64Chained", 64, 64, 1, true, 1, make_problem<BF16>,  // S = Q K^T shape
     run_mma<BF16, 64, false, Major::K, Sw::B128, Major::K, Sw::B128>},
    {"SsMnMajorSw128F16N256ScaleDZero", 256, 16, 2, false, 1, make_problem<F16>,
     run_mma<F16, 256, false, Major::MN, Sw::B128, Major::MN, Sw::B128>},
    {"SsInterleavedKMajorAMnMajorB", 64, 32, 3, true, 1, make_problem<BF16>,
     run_mma<BF16, 64, false, Major::K, Sw::Inter, Major::MN, Sw::Inter>},
    {"SsInterleavedMnMajorAKMajorBNegated", 64, 48, 4, true, -1, make_problem<F16>,
     run_mma<F16, 64, false, Major::MN, Sw::Inter, Major::K, Sw::Inter, ScaleIn::Neg>},
    {"SsMnMajorAKMajorBSw128", 64, 48, 4, true, 1, make_problem<F16>,
     run_mma<F16, 64, false, Major::MN, Sw::B128, Major::K, Sw::B128>},
    {"RsMnMajorSw128Bf16N256Chained", 256, 64, 5, true, 1, make_problem<BF16>,  // O += P V shape
     run_mma<BF16, 256, true, Major::K, Sw::B128, Major::MN, Sw::B128>},
    {"RsKMajorF16ScaleDZero", 64, 32, 6, false, 1, make_problem<F16>,
     run_mma<F16, 64, true, Major::K, Sw::B128, Major::K, Sw::B128>},
    {"RsKMajorF16N256InterleavedB", 256, 16, 7, true, 1, make_problem<F16>,
     run_mma<F16, 256, true, Major::K, Sw::B128, Major::K, Sw::Inter>},
    {"SsSwizzle64AAndSwizzle32B", 64, 64, 11, true, 1, make_problem<BF16>,
     run_mma<BF16, 64, false, Major::K, Sw::B64, Major::MN, Sw::B32>},
    {"SsSwizzle32AAndSwizzle64BN256", 256, 32, 12, true, 1, make_problem<F16>,
     run_mma<F16, 256, false, Major::MN, Sw::B32, Major::K, Sw::B64>},
    {"RsSwizzle64BN256", 256, 32, 12, true, 1, make_problem<F16>,
     run_mma<F16, 256, true, Major::K, Sw::B128, Major::MN, Sw::B64>},
    {"SsWidth24ThroughTheIssuePrimitive", 24, 32, 9, true, 1, make_problem<BF16>,
     run_mma<BF16, 24, false, Major::K, Sw::Inter, Major::MN, Sw::Inter>},
    {"RsWidth128ThroughTheIssuePrimitive", 128, 16, 10, true, 1, make_problem<F16>,
     run_mma<F16, 128, true, Major::K, Sw::B128, Major::MN, Sw::B128>},
};

// The row's name in test listings (instead of its bytes).
void PrintTo(const ProductCase& c, std::ostream* os) { *os << c.name; }

class WgmmaProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(WgmmaProduct, MatchesTheFloat64Product) {
  const ProductCase& c = GetParam();
  const Problem p = c.make(c.n, c.k, c.seed);
  const auto d = c.run(p, {c.scale_d, -1});
  EXPECT_LT(max_rel_error(p, d, c.scale_d, c.sign_b), kTol);
  // One issue per 16-wide k-block, each 2 x 64 x N x 16 flops.
  const auto log = sim::launch_log();
  const uint64_t issues = uint64_t(c.k / 16);
  EXPECT_EQ(log.back().counters.mma_ops, issues);
  EXPECT_EQ(log.back().counters.mma_flops, issues * 2 * 64 * uint64_t(c.n) * 16);
}

INSTANTIATE_TEST_SUITE_P(Wgmma, WgmmaProduct, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<ProductCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Wgmma, WrongSwizzleGivesWrongProduct) {
  const Problem p = make_problem<BF16>(64, 64, 8);
  for (int layout : {0, 2, 3}) {  // interleave, 64B, 32B instead of 128B
    const auto d =
        run_mma<BF16, 64, false, Major::K, Sw::B128, Major::K, Sw::B128>(p, {true, layout});
    EXPECT_GT(max_rel_error(p, d, true, 1), 1e-2) << "layout " << layout;
  }
}

// ---- fragment ownership, against the tables written out by hand
// Accumulator: thread t owns rows 16*(t/32) + (t%32)/4 and +8; d[4j+0..1] are
// (row, 8j + 2*(t%4) + 0..1), d[4j+2..3] the same columns of row+8.
// A fragment (RS): reg0 (row, k 2q..2q+1), reg1 (row+8, same k), reg2 (row,
// k 8+2q..), reg3 (row+8, k 8+2q..), with q = t%4 and the lower k in the low half.
void table_coord(int t, int i, int* row, int* col) {
  *row = 16 * (t / 32) + (t % 32) / 4 + ((i % 4) >= 2 ? 8 : 0);
  *col = 8 * (i / 4) + 2 * (t % 4) + (i % 2);
}

TEST(WgmmaFragments, AccumulatorOwnershipTable) {
  // A[m] = (m, 1, 0...), B[n] = (256, n, 0...): D[m][n] = 256 m + n, unique and exact.
  std::vector<int> bad(128, 0);
  const TileDescs da = host_descs<F16, Major::K, Sw::Inter, 64>();
  const TileDescs db = host_descs<F16, Major::K, Sw::Inter, 64>();
  run({1, 1, 1}, {128, 1, 1}, 32768, [&] {
    char* smem = sim::dynamic_smem();
    auto sA = smem_tile<F16, Major::K, Sw::Inter, 64, 64>(smem);
    auto sB = smem_tile<F16, Major::K, Sw::Inter, 64, 64>(smem + 8192);
    const int t = tid();
    if (t == 0)
      for (int r = 0; r < 64; ++r)
        for (int k = 0; k < 16; ++k) {
          sA(r, k) = F16(k == 0 ? float(r) : k == 1 ? 1.f : 0.f);
          sB(r, k) = F16(k == 0 ? 256.f : k == 1 ? float(r) : 0.f);
        }
    sim::syncthreads();
    float d[32];
    sim::wgmma_fence();
    fma_ss<sim::gmma::MMA_64x64x16_F32F16F16_SS<Major::K, Major::K>>(
        da.at(smem, 0), db.at(smem + 8192, 0), d, ScaleOut::Zero, std::make_index_sequence<32>{});
    sim::wgmma_commit();
    sim::wgmma_wait(0);
    for (int i = 0; i < 32; ++i) {
      int row, col;
      table_coord(t, i, &row, &col);
      if (d[i] != float(256 * row + col)) bad[t]++;
    }
  });
  for (int t = 0; t < 128; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(WgmmaFragments, AFragmentOwnershipTable) {
  // B[n][k] = (n == k): D[m][n] = A[m][n] for n < 16. Thread t supplies
  // A[m][k] = 16 m + k for the (m, k) the table gives it.
  std::vector<int> bad(128, 0);
  const TileDescs db = host_descs<F16, Major::K, Sw::Inter, 64>();
  run({1, 1, 1}, {128, 1, 1}, 32768, [&] {
    char* smem = sim::dynamic_smem();
    auto sB = smem_tile<F16, Major::K, Sw::Inter, 64, 64>(smem);
    const int t = tid();
    if (t == 0)
      for (int n = 0; n < 64; ++n)
        for (int k = 0; k < 16; ++k) sB(n, k) = F16(n == k ? 1.f : 0.f);
    sim::syncthreads();
    const int row = 16 * (t / 32) + (t % 32) / 4, q = t % 4;
    uint32_t a[4];
    for (int r = 0; r < 4; ++r) {
      const int m = row + (r & 1 ? 8 : 0), k = 2 * q + (r & 2 ? 8 : 0);
      a[r] = uint32_t(F16(float(16 * m + k)).raw()) | uint32_t(F16(float(16 * m + k + 1)).raw())
                                                          << 16;
    }
    float d[32];
    sim::wgmma_fence();
    fma_rs<sim::gmma::MMA_64x64x16_F32F16F16_RS<Major::K, Major::K>>(
        a, db.at(smem, 0), d, ScaleOut::Zero, std::make_index_sequence<32>{});
    sim::wgmma_commit();
    sim::wgmma_wait(0);
    for (int i = 0; i < 32; ++i) {
      int m, n;
      table_coord(t, i, &m, &n);
      if (d[i] != (n < 16 ? float(16 * m + n) : 0.f)) bad[t]++;
    }
  });
  for (int t = 0; t < 128; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// ---- planted faults
struct MmaFixture {
  static constexpr int kN = 64;
  float d[kN / 2];
  uint64_t da = 0, db = 0;
  using Atom = sim::gmma::MMA_64x64x16_F32BF16BF16_SS<Major::K, Major::K>;

  // Fills both tiles with 0.5 and builds the descriptors (all threads).
  void setup(char* smem) {
    static const TileDescs descs = host_descs<BF16, Major::K, Sw::B128, 64>();
    auto sA = smem_tile<BF16, Major::K, Sw::B128, 64, 64>(smem);
    auto sB = smem_tile<BF16, Major::K, Sw::B128, 64, 64>(smem + 8192);
    if (tid() == 0)
      for (int i = 0; i < 64; ++i)
        for (int k = 0; k < 64; ++k) sA(i, k) = sB(i, k) = BF16(0.5f);
    sim::syncthreads();
    da = descs.at(smem, 0);
    db = descs.at(smem + 8192, 0);
    for (float& x : d) x = 0;
  }
  void issue() { fma_ss<Atom>(da, db, d, ScaleOut::One, std::make_index_sequence<kN / 2>{}); }
};

TEST(WgmmaFaults, AccumulatorWrittenBeforeWait) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    sim::wgmma_fence();
    x.issue();
    sim::wgmma_commit();
    if (tid() == 5) x.d[3] = 1.0f;
    sim::wgmma_wait(0);
  });
  EXPECT_NE(f.find("wgmma accumulator hazard in test_kernel block (0,0,0) thread 5"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("d[3] was written"), std::string::npos) << f;
}

TEST(WgmmaFaults, AccumulatorReadBeforeWaitIsNaN) {
  std::vector<uint32_t> early(128), late(128);
  run({1, 1, 1}, {128, 1, 1}, 32768, [&] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    sim::wgmma_fence();
    x.issue();
    x.issue();  // chained on the same registers
    sim::wgmma_commit();
    std::memcpy(&early[tid()], &x.d[0], 4);
    sim::wgmma_wait(0);
    std::memcpy(&late[tid()], &x.d[0], 4);
  });
  float e;
  std::memcpy(&e, &early[0], 4);
  EXPECT_TRUE(std::isnan(e));
  for (int t = 0; t < 128; ++t) {
    float v;
    std::memcpy(&v, &late[t], 4);
    EXPECT_EQ(v, 2 * 16 * 0.25f);  // two chained k-blocks of 16 products 0.5 * 0.5
  }
}

TEST(WgmmaFaults, MmaWithoutFence) {
  std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    x.issue();
  });
  EXPECT_NE(f.find("wgmma without fence"), std::string::npos) << f;
  EXPECT_NE(f.find("test_wgmma.cpp:"), std::string::npos) << f;
  // A wait ends the fenced region: the next batch needs its own fence.
  f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    sim::wgmma_fence();
    x.issue();
    sim::wgmma_commit();
    sim::wgmma_wait(0);
    x.issue();
  });
  EXPECT_NE(f.find("wgmma without fence in test_kernel block (0,0,0) thread "), std::string::npos)
      << f;
}

TEST(WgmmaFaults, OperandChangedInFlight) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    char* smem = sim::dynamic_smem();
    MmaFixture x;
    x.setup(smem);
    sim::wgmma_fence();
    x.issue();
    sim::wgmma_commit();
    if (tid() == 0) {
      const uint16_t v = 0x3f80;  // 1.0 in bf16 over an A element
      sim::st_shared(smem + 2, &v, 2);
    }
    sim::wgmma_wait(0);
  });
  EXPECT_NE(f.find("wgmma operand hazard"), std::string::npos) << f;
}

TEST(WgmmaFaults, OperandReadsOrderBeforeEachWaitingThread) {
  // Every thread's wait orders it after the operand reads, whichever thread
  // completed the MMA; a thread of another warpgroup is not ordered.
  auto body = [](int writer) {
    return [writer] {
      char* smem = sim::dynamic_smem();
      MmaFixture x;
      x.setup(smem);
      if (tid() < 128) {
        sim::wgmma_fence();
        x.issue();
        sim::wgmma_commit();
        sim::wgmma_wait(0);
      }
      if (tid() == writer) {
        const uint16_t v = 0;
        sim::st_shared(smem + 8192 + 16, &v, 2);  // B element (0, 8)
      }
    };
  };
  EXPECT_EQ(fault_of({1, 1, 1}, {256, 1, 1}, 32768, body(5)), "");
  const std::string f = fault_of({1, 1, 1}, {256, 1, 1}, 32768, body(200));
  EXPECT_NE(f.find("race on byte offset 8208 between the wgmma of warpgroup 0 (read at "),
            std::string::npos)
      << f;
  EXPECT_NE(f.find("and thread 200 (write at"), std::string::npos) << f;
}

TEST(WgmmaFaults, ThreadsDisagreeOnDescriptor) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    if (tid() == 77) x.db += 2;  // start address + 32 bytes
    sim::wgmma_fence();
    x.issue();
    sim::wgmma_commit();
    sim::wgmma_wait(0);
  });
  EXPECT_NE(f.find("wgmma mismatch in test_kernel block (0,0,0) thread 77"), std::string::npos)
      << f;
}

// RS form of the fixture: A = 0.5 from four registers per thread.
struct RsFixture : MmaFixture {
  using RsAtom = sim::gmma::MMA_64x64x16_F32BF16BF16_RS<Major::K, Major::K>;
  uint32_t a[4] = {0x3f003f00u, 0x3f003f00u, 0x3f003f00u, 0x3f003f00u};
  void issue_rs() { fma_rs<RsAtom>(a, db, d, ScaleOut::One, std::make_index_sequence<kN / 2>{}); }
};

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(WgmmaRules, RegistersWrittenBetweenFenceAndMma) {
  struct Case {
    const char* name;
    bool after_fence;
    bool a_register;
  };
  for (const Case c :
       {Case{"accumulator before fence", false, false},
        Case{"accumulator after fence", true, false}, Case{"A register before fence", false, true},
        Case{"A register after fence", true, true}}) {
    const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [c] {
      RsFixture x;
      x.setup(sim::dynamic_smem());
      auto write = [&] {
        if (tid() != 9) return;
        if (c.a_register)
          x.a[1] = 0x3f803f80u;  // 1.0 pairs
        else
          x.d[3] = 2.0f;
      };
      if (!c.after_fence) write();
      sim::wgmma_fence();
      if (c.after_fence) write();
      x.issue_rs();
      sim::wgmma_commit();
      sim::wgmma_wait(0);
    });
    if (!c.after_fence) {
      EXPECT_EQ(f, "") << c.name;
      continue;
    }
    EXPECT_TRUE(has(f, "wgmma register hazard in test_kernel block (0,0,0) thread 9 at ")) << f;
    EXPECT_TRUE(has(f, c.a_register ? "A register a[1]" : "accumulator register d[3]")) << f;
    EXPECT_TRUE(has(f, "written after the thread's wgmma.fence")) << f;
  }
}

TEST(WgmmaRules, ARegisterChangedBeforeCoveringWait) {
  // A registers are operands until the thread's own covering wait: a change
  // after wait_group 1 (which does not cover the last group) faults, one
  // after wait_group 0 does not.
  for (const bool covered : {false, true}) {
    const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [covered] {
      RsFixture x;
      x.setup(sim::dynamic_smem());
      sim::wgmma_fence();
      x.issue_rs();
      sim::wgmma_commit();
      sim::wgmma_wait(1);
      if (covered) sim::wgmma_wait(0);
      if (tid() == 33) x.a[2] ^= 1u;
      if (!covered) sim::wgmma_wait(0);
    });
    if (covered) {
      EXPECT_EQ(f, "");
      continue;
    }
    EXPECT_TRUE(has(f, "wgmma A-operand hazard in test_kernel block (0,0,0) thread 33 at ")) << f;
    EXPECT_TRUE(has(f, "A register a[2] of the wgmma.mma_async at ")) << f;
    EXPECT_TRUE(has(f, "changed (0x3f003f00 at issue, 0x3f003f01 now)")) << f;
  }
}

// CuTe's shared-pointer cast (make_gmma_desc's start address) gives the
// emulator's shared address inside a block, and prints nothing anywhere (its
// host fallback would print an error line per call and give 0).
TEST(WgmmaDescriptors, CuteTakesTheEmulatorsSharedAddress) {
  std::vector<uint32_t> seen(2, 0);
  testing::internal::CaptureStdout();
  run({1, 1, 1}, {32, 1, 1}, 8192, [&] {
    char* smem = sim::dynamic_smem();
    if (tid() != 0) return;
    seen[0] = cute::cast_smem_ptr_to_uint(smem + 4096);
    auto tile = smem_tile<F16, Major::K, Sw::B128, 64, 64>(smem + 2048);
    auto k0 = cute::local_tile(tile, cute::Shape<cute::_64, cute::_16>{}, cute::make_coord(0, 0));
    seen[1] = cute::GMMA::make_gmma_desc<Major::K>(k0).bitfield.start_address_;
  });
  alignas(16) static char host[64];
  (void)cute::cast_smem_ptr_to_uint(host);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen[0], 4096u);
  EXPECT_EQ(seen[1], 2048u >> 4);
  EXPECT_EQ(printed, "");
}

namespace {
// One mma_async line in a helper that the caller's two branches both inline.
volatile int g_sink = 0;
__attribute__((always_inline)) inline void issue_in_helper(RsFixture& x, int v) {
  sim::wgmma_site();
  x.issue();
  g_sink = v;
}
}  // namespace

TEST(WgmmaRules, EveryThreadOfTheWarpgroupExecutesTheSameInstruction) {
  // One lane of warp 1 executes the instruction from a second call site.
  struct Case {
    const char* what;
    std::function<void(RsFixture&, bool)> body;  // bool: the divergent lane
  };
  const std::vector<Case> cases = {
      {"wgmma.fence #0",
       [](RsFixture& x, bool odd) {
         if (odd)
           sim::wgmma_fence();
         else
           sim::wgmma_fence();
         x.issue();
         sim::wgmma_commit();
         sim::wgmma_wait(0);
       }},
      {"wgmma.mma_async #0",
       [](RsFixture& x, bool odd) {
         sim::wgmma_fence();
         if (odd) {
           sim::wgmma_site();
           x.issue();
         } else {
           sim::wgmma_site();
           x.issue();
         }
         sim::wgmma_commit();
         sim::wgmma_wait(0);
       }},
      {"wgmma.mma_async #0",
       [](RsFixture& x, bool odd) {
         sim::wgmma_fence();
         if (odd)
           issue_in_helper(x, 1);
         else
           issue_in_helper(x, 2);
         sim::wgmma_commit();
         sim::wgmma_wait(0);
       }},
      {"wgmma.commit_group #0",
       [](RsFixture& x, bool odd) {
         sim::wgmma_fence();
         x.issue();
         if (odd)
           sim::wgmma_commit();
         else
           sim::wgmma_commit();
         sim::wgmma_wait(0);
       }},
      {"wgmma.wait_group #0",
       [](RsFixture& x, bool odd) {
         sim::wgmma_fence();
         x.issue();
         sim::wgmma_commit();
         if (odd)
           sim::wgmma_wait(0);
         else
           sim::wgmma_wait(0);
       }},
  };
  for (const Case& c : cases) {
    const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [&c] {
      RsFixture x;
      x.setup(sim::dynamic_smem());
      c.body(x, tid() == 45);
    });
    EXPECT_TRUE(has(f, "divergent wgmma in test_kernel block (0,0,0) thread 45 at "))
        << c.what << ": " << f;
    EXPECT_TRUE(
        has(f, std::string("this thread's ") + c.what + " is at a different place than thread "))
        << f;
    EXPECT_TRUE(has(f, "test_wgmma.cpp:")) << f;
  }
}

TEST(WgmmaRules, WarpgroupWaitsWithOneCount) {
  const std::string f = fault_of({1, 1, 1}, {128, 1, 1}, 32768, [] {
    MmaFixture x;
    x.setup(sim::dynamic_smem());
    sim::wgmma_fence();
    x.issue();
    sim::wgmma_commit();
    sim::wgmma_wait(tid() == 70 ? 1 : 0);
  });
  EXPECT_TRUE(has(f, "wgmma mismatch in test_kernel block (0,0,0) thread 70 at ")) << f;
  EXPECT_TRUE(has(f, "wgmma.wait_group #0: this thread waits for 1 pending groups, thread ")) << f;
  EXPECT_TRUE(has(f, " for 0 (the threads of a warpgroup must wait with the same count)")) << f;
}

TEST(WgmmaRules, GenericWritesReachTheMmaOnlyThroughAProxyFence) {
  // Thread 130 (warpgroup 1) rewrites a 16-byte chunk of B, warpgroup 0
  // multiplies after a barrier.
  enum class Fence { None, BeforeBarrier, AfterBarrier };
  struct Case {
    const char* name;
    bool cp_async;
    Fence fence;
    bool clean;
  };
  alignas(16) static uint16_t src[8] = {0x3f00, 0x3f00, 0x3f00, 0x3f00,
                                        0x3f00, 0x3f00, 0x3f00, 0x3f00};
  sim::register_global(src, sizeof src);
  for (const Case c : {Case{"store, no fence", false, Fence::None, false},
                       Case{"store, fence, barrier", false, Fence::BeforeBarrier, true},
                       Case{"store, barrier, fence", false, Fence::AfterBarrier, false},
                       Case{"cp.async, no fence", true, Fence::None, false},
                       Case{"cp.async, wait, fence, barrier", true, Fence::BeforeBarrier, true}}) {
    const std::string f = fault_of({1, 1, 1}, {256, 1, 1}, 32768, [c] {
      char* smem = sim::dynamic_smem();
      MmaFixture x;
      x.setup(smem);
      if (tid() == 130) {
        if (c.cp_async) {
          sim::cp_async(smem + 8192, src, 16, 16);
          sim::cp_async_commit();
          sim::cp_async_wait(0);
        } else {
          sim::st_shared(smem + 8192, src, 16);
        }
        if (c.fence == Fence::BeforeBarrier) sim::fence_proxy_async();
      }
      sim::syncthreads();
      if (tid() == 130 && c.fence == Fence::AfterBarrier) sim::fence_proxy_async();
      if (tid() < 128) {
        sim::wgmma_fence();
        x.issue();
        sim::wgmma_commit();
        sim::wgmma_wait(0);
      }
    });
    if (c.clean) {
      EXPECT_EQ(f, "") << c.name;
      continue;
    }
    EXPECT_TRUE(has(f, "async proxy hazard in test_kernel block (0,0,0) thread ")) << c.name << f;
    EXPECT_TRUE(has(f,
                    "the wgmma of warpgroup 0 reads byte offset 8192, written through the "
                    "generic proxy by thread 130 at "))
        << c.name << f;
  }
  sim::clear_globals();
}

}  // namespace
