#pragma once
// SIMT emulator: runs CUDA kernels written over kavro/dev primitives on the CPU.
//
// Every thread of a block is a cooperative fiber; blocks run one after another
// or on a small pool of worker threads. Synchronisation, warp exchange, async
// copies and warpgroup MMA follow the PTX ISA semantics; undefined outcomes
// (races, reading an async copy's destination before its wait, touching MMA
// accumulators or operands while the MMA is in flight, deadlocks) raise
// sim::Fault naming kernel, block, thread and place. Traps and illegal or
// misaligned accesses are device errors, reported as a GPU's runtime does.
//
// This header is the whole interface that kernel code (through
// kavro_mla/kavro_device.h) and the emulated host library use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>  // cute::SM90::GMMA::Major, ScaleIn, ScaleOut

namespace sim {

// ---------------------------------------------------------------- faults
// An emulator-detected fault (a fidelity check, not a runtime behaviour).
// what() reads "<kind> in <kernel> block (x,y,z) thread t at file:line: detail".
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Source place of a primitive call, captured by default arguments.
struct Place {
  const char* file;
  int line;
  // A default-constructed Place names the expression that constructs it, so a
  // defaulted `Place p = SIM_HERE` parameter records the caller's place
  // (GCC and Clang evaluate these builtins at the call site only in this form).
  constexpr Place(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
  // Call chain of a collective's execution (set by the emulator when the
  // primitive runs): one source line reached through two call sites of an
  // inlined helper is two instructions on the GPU. 32 bits keep a Place two
  // words, passed in registers.
  uint32_t chain = 0;
};
#define SIM_HERE ::sim::Place()

// ---------------------------------------------------------------- runtime
struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// Emulated CUDA runtime error codes (values and strings as the CUDA runtime).
enum Error : int {
  kSuccess = 0,               // "no error"
  kInvalidValue = 1,          // "invalid argument"
  kInvalidConfiguration = 9,  // "invalid configuration argument"
  kIllegalAddress = 700,      // "an illegal memory access was encountered"
  kMisalignedAddress = 716,   // "misaligned address"
  kLaunchFailure = 719,       // "unspecified launch failure"
};
const char* error_string(int error);
// Last error of the calling host thread, reset to kSuccess when read (a
// device error, once reported, is returned by every query).
int get_last_error();
// Peek without resetting.
int peek_last_error();

// Device errors (a trap, an illegal or misaligned address) behave as on a GPU
// whose kernels run asynchronously: the faulting launch returns as queued and
// leaves the last error alone; the next runtime call on the device (a launch,
// an attribute change, a synchronise) reports the error, and from then on
// every call fails with it until device_reset(). Launches after the fault run
// nothing. The emulator's own diagnosis of the fault (kernel, block, thread,
// place) goes to stderr when the faulting launch ends.
//
// cudaDeviceSynchronize: the pending device error, or kSuccess.
int device_synchronize();
// cudaDeviceReset: a fresh context (function attributes are kept).
void device_reset();
// The emulator's account of the device error the context holds or will report
// ("" without one).
std::string device_error_detail();

// Per-function attribute (cudaFuncAttributeMaxDynamicSharedMemorySize).
// Default 48 KiB; values above 232448 - static smem are refused with kInvalidValue.
int func_set_max_dynamic_smem(const void* func, int bytes);

// Launch `body` for every thread of grid x block. Returns after the grid has
// finished (emulated launches run at once). A refused configuration
// (block > 1024 threads or empty, empty grid, grid dims beyond the hardware
// limits, dynamic smem above the function's attribute) sets the last error and
// runs nothing. A device error ends the launch and is reported later (above).
// An emulator fault (undefined behaviour a GPU does not report: races,
// hazards, deadlocks, misused primitives) is thrown as sim::Fault after all
// workers have stopped.
//
// `record` (may be null) is the kernel's parameter record as the blocks will
// read it. Every 8-byte word of it that points into registered storage is
// tagged with that storage for the launch: its top 16 bits name the range, so
// every pointer the kernel derives from it by arithmetic is checked against
// that allocation alone, as a sanitizer with allocation provenance does. The
// global primitives drop the tag before touching memory; accesses through
// untagged pointers are checked against all registered storage.
void launch(const void* func, const char* kernel_name, Dim3 grid, Dim3 block,
            size_t dynamic_smem_bytes, const std::function<void()>& body, void* record = nullptr,
            size_t record_bytes = 0);

// Launches kernel `kernel` of the PTX module `text` (named `module_name` in
// fault reports) as a launch runs on PTX with KAVRO_EMU_EXEC=ptx; `record` is
// its parameter record. A module the front end refuses throws Fault.
void launch_ptx(const std::string& text, const char* module_name, const char* kernel, Dim3 grid,
                Dim3 block, size_t dynamic_smem_bytes, void* record, size_t record_bytes);

// Global memory ranges the kernels may touch. The emulated host library
// registers the storage of every tensor it hands to a launch; ranges persist
// until unregistered (or cleared). Registrations of one storage are counted:
// it stays registered until each of them is unregistered, so calls on several
// host threads may share tensors.
void register_global(const void* ptr, size_t bytes);
void unregister_global(const void* ptr);
void clear_globals();

// A concurrent writer, as another stream writing an input while a kernel
// runs (a test hook): after the `after_loads`-th ld.global from now (counted
// over every block of every launch) that reads inside [begin, begin + bytes),
// `write` runs once on the loading thread, between that load and the thread's
// next step, so the threads that load later see what it wrote. One writer at
// a time; it is disarmed once it has run, or by clear_concurrent_writer(),
// which says whether it was still waiting.
void set_concurrent_writer(const void* begin, size_t bytes, uint64_t after_loads,
                           std::function<void()> write);
bool clear_concurrent_writer();

// Checks (hazards, async-wait, MMA in-flight, bounds). On by default.
void set_checks(bool enabled);
bool checks_enabled();
// Number of host worker threads running blocks (default, or n <= 0: min(hw threads, 8)).
void set_worker_threads(int n);

// Per-launch record, appended for every launch (refused ones too).
struct Counters {
  uint64_t global_load_bytes = 0;   // ld_global
  uint64_t global_store_bytes = 0;  // st_global
  uint64_t cp_async_bytes = 0;  // bytes read from global by cp.async (zero-filled bytes excluded)
  uint64_t mma_ops = 0;         // wgmma instructions (per warpgroup)
  uint64_t mma_flops = 0;       // 2*M*N*K per wgmma instruction
  uint64_t ptx_instructions = 0;  // PTX instructions executed (KAVRO_EMU_EXEC=ptx; guard true)
};
struct LaunchRecord {
  std::string kernel_name;
  Dim3 grid, block;
  size_t dynamic_smem_bytes = 0;
  int error = 0;      // runtime error of the launch (refused, or a device error it caused)
  std::string fault;  // the emulator's account of a device error
  Counters counters;
  std::string printf_output;  // device printf output, in block order
};
std::vector<LaunchRecord> launch_log();
void clear_launch_log();

// ---------------------------------------------------------------- inside a kernel
// Indices of the calling fiber.
Dim3 thread_idx();
Dim3 block_idx();
Dim3 block_dim();
Dim3 grid_dim();

// Block barrier (bar.sync 0 with all threads of the block).
void syncthreads(Place p = SIM_HERE);
// Warp barrier over the lanes of `mask` (calling lane must be in mask).
void syncwarp(uint32_t mask, Place p = SIM_HERE);
// Named barriers 0..15; count a multiple of 32 (threads, counted per warp as
// the hardware does). bar.sync waits; bar.arrive only counts.
void bar_sync(int id, int count, Place p = SIM_HERE);
void bar_arrive(int id, int count, Place p = SIM_HERE);
// bar.red.or.pred: bar.sync that also returns, to every arriving thread, the
// OR of their predicates. Every arrival at the instance must be a bar.red.or.
bool bar_red_or(int id, int count, bool predicate, Place p = SIM_HERE);

// Warp shuffles on 32-bit values (shfl.sync semantics incl. c/clamp handling
// of __shfl_*_sync with width 32). Lanes of `mask` must all execute the call.
enum class Shfl { Idx, Up, Down, Xor };
uint32_t shfl(Shfl mode, uint32_t mask, uint32_t value, int lane_or_delta, Place p = SIM_HERE);
uint32_t ballot(uint32_t mask, bool predicate, Place p = SIM_HERE);

// Shared memory. Dynamic smem starts 1024-byte aligned after the static area.
char* dynamic_smem();
// The k-th static allocation of a thread maps to the block's k-th static
// array (every thread makes the same calls in the same order).
void* static_smem(size_t bytes, size_t align, Place p = SIM_HERE);
// Shared-window address (what cvta.to.shared yields) of a pointer into smem.
uint32_t smem_addr(const void* ptr, Place p = SIM_HERE);
void ld_shared(void* dst, const void* smem_src, size_t bytes, Place p = SIM_HERE);
void st_shared(void* smem_dst, const void* src, size_t bytes, Place p = SIM_HERE);

// Global memory (bounds-checked, counted).
void ld_global(void* dst, const void* gmem_src, size_t bytes, Place p = SIM_HERE);
void st_global(void* gmem_dst, const void* src, size_t bytes, Place p = SIM_HERE);
// prefetch.global.L2: a hint, no effect on memory or results. The hardware
// ignores a prefetch of an invalid address; the emulator faults on one outside
// the given tensors (as on a load of it: a kernel that asks for data it must
// not read has a bug, whatever the hardware lets pass).
void prefetch_l2(const void* gmem_addr, Place p = SIM_HERE);

// cp.async.cg.shared.global [dst], [src], cp_size, src_size (zero fill of the
// bytes past src_size). Data lands when its group is waited on.
void cp_async(void* smem_dst, const void* gmem_src, int cp_size, int src_size, Place p = SIM_HERE);
void cp_async_commit(Place p = SIM_HERE);
void cp_async_wait(int n, Place p = SIM_HERE);  // wait until at most n groups pending

// fence.proxy.async.shared::cta: the calling thread's shared-memory writes so
// far (stores and landed cp.async, generic proxy) become visible to the async
// proxy (wgmma operand reads) for readers the fence is ordered before.
void fence_proxy_async(Place p = SIM_HERE);

// Warpgroup MMA (wgmma.fence / commit_group / wait_group). The product of a
// group is computed when it is waited on, from shared memory as it stands then.
// All four are .sync.aligned: every thread of the warpgroup executes the same
// instruction (source place), and the same wait count. wgmma.fence orders the
// thread's register writes before the MMAs after it: the accumulator and A
// registers an mma_async reads must not be written between the fence and it.
void wgmma_fence(Place p = SIM_HERE);
void wgmma_commit(Place p = SIM_HERE);
void wgmma_wait(int n, Place p = SIM_HERE);
// Names `p` as the place of the thread's next mma_async (the atoms' fma()
// carries none; without it the last primitive's place is used).
void wgmma_site(Place p = SIM_HERE);

// One thread's share of an mma_async (called by each of the 128 threads of the
// warpgroup). a_regs (the addresses of the thread's four A registers, which
// must keep their values until the wait_group that covers the MMA) is null for
// the SS form (A from desc_a).
enum class MmaType { BF16, F16 };
void wgmma_issue(int n, MmaType type, bool a_from_regs, uint64_t desc_a,
                 const uint32_t* const* a_regs, uint64_t desc_b, float* const* d, int scale_d,
                 int scale_a, int scale_b, int tnsp_a, int tnsp_b, Place p);

// printf and trap. The output of a launch reaches stdout at the next launch,
// device_synchronize or device_reset, or when the process ends.
void device_printf(const char* fmt, ...);
[[noreturn]] void trap(Place p = SIM_HERE);

// Maths with the hardware's range handling (ex2.approx.f32, lg2.approx.f32).
float ex2_approx(float x);
// ex2.approx.ftz.f32: subnormal inputs and results flushed to zero.
float ex2_approx_ftz(float x);
float lg2_approx(float x);
// cvt.rn.f16x2.e4m3x2: two e4m3 codes (low byte to the low half) widened to
// f16 exactly; the NaN codes 0x7f and 0xff give the canonical NaN 0x7fff.
uint32_t cvt_f16x2_e4m3x2(uint16_t codes);

// ---------------------------------------------------------------- MMA atoms
// Same names, template parameters and fma() argument lists as CuTe's
// cute::SM90::GMMA atoms, so kernel code is identical in both builds.
namespace gmma {
using Major = cute::SM90::GMMA::Major;
using ScaleIn = cute::SM90::GMMA::ScaleIn;
using ScaleOut = cute::SM90::GMMA::ScaleOut;

namespace detail {
template <int N, MmaType T, Major tA, Major tB, ScaleIn sA, ScaleIn sB>
struct SS {
  template <class... Args>
  static void fma(uint64_t const& desc_a, uint64_t const& desc_b, Args&&... args);
};
template <int N, MmaType T, Major tA, Major tB, ScaleIn sA, ScaleIn sB>
struct RS {
  template <class... Args>
  static void fma(uint32_t const& a0, uint32_t const& a1, uint32_t const& a2, uint32_t const& a3,
                  uint64_t const& desc_b, Args&&... args);
};
}  // namespace detail

#define SIM_GMMA_ATOM(NAME, N, TYPE, FORM)                                            \
  template <Major tA, Major tB, ScaleIn sA = ScaleIn::One, ScaleIn sB = ScaleIn::One> \
  struct NAME : detail::FORM<N, MmaType::TYPE, tA, tB, sA, sB> {};

SIM_GMMA_ATOM(MMA_64x64x16_F32BF16BF16_SS, 64, BF16, SS)
SIM_GMMA_ATOM(MMA_64x64x16_F32F16F16_SS, 64, F16, SS)
SIM_GMMA_ATOM(MMA_64x256x16_F32BF16BF16_SS, 256, BF16, SS)
SIM_GMMA_ATOM(MMA_64x256x16_F32F16F16_SS, 256, F16, SS)
SIM_GMMA_ATOM(MMA_64x64x16_F32BF16BF16_RS, 64, BF16, RS)
SIM_GMMA_ATOM(MMA_64x64x16_F32F16F16_RS, 64, F16, RS)
SIM_GMMA_ATOM(MMA_64x256x16_F32BF16BF16_RS, 256, BF16, RS)
SIM_GMMA_ATOM(MMA_64x256x16_F32F16F16_RS, 256, F16, RS)
#undef SIM_GMMA_ATOM

namespace detail {
template <class... Args>
inline void collect(float** d, int& count, int& scale, Args&&... args) {
  count = 0;
  scale = 1;
  auto one = [&](auto&& a) {
    using A = std::decay_t<decltype(a)>;
    if constexpr (std::is_same_v<A, ScaleOut>) {
      scale = int(a);
    } else {
      static_assert(std::is_same_v<A, float>, "accumulators are float");
      d[count++] = const_cast<float*>(&a);
    }
  };
  (one(args), ...);
}
template <int N, MmaType T, Major tA, Major tB, ScaleIn sA, ScaleIn sB>
template <class... Args>
inline void SS<N, T, tA, tB, sA, sB>::fma(uint64_t const& desc_a, uint64_t const& desc_b,
                                          Args&&... args) {
  static_assert(sizeof...(Args) == N / 2 || sizeof...(Args) == N / 2 + 1, "N/2 accumulators");
  float* d[N / 2];
  int count, scale;
  collect(d, count, scale, args...);
  wgmma_issue(N, T, false, desc_a, nullptr, desc_b, d, scale, sA == ScaleIn::Neg ? -1 : 1,
              sB == ScaleIn::Neg ? -1 : 1, int(tA), int(tB), SIM_HERE);
}
template <int N, MmaType T, Major tA, Major tB, ScaleIn sA, ScaleIn sB>
template <class... Args>
inline void RS<N, T, tA, tB, sA, sB>::fma(uint32_t const& a0, uint32_t const& a1,
                                          uint32_t const& a2, uint32_t const& a3,
                                          uint64_t const& desc_b, Args&&... args) {
  static_assert(tA == Major::K, "Register source operand A must have K major layout.");
  static_assert(sizeof...(Args) == N / 2 || sizeof...(Args) == N / 2 + 1, "N/2 accumulators");
  float* d[N / 2];
  int count, scale;
  collect(d, count, scale, args...);
  const uint32_t* const a[4] = {&a0, &a1, &a2, &a3};
  wgmma_issue(N, T, true, 0, a, desc_b, d, scale, sA == ScaleIn::Neg ? -1 : 1,
              sB == ScaleIn::Neg ? -1 : 1, int(tA), int(tB), SIM_HERE);
}
}  // namespace detail
}  // namespace gmma
}  // namespace sim
