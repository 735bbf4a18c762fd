// Kernel-side primitives of the SIMT emulator: indices, shared-memory layout,
// shared and global loads and stores, cp.async, the proxy fence, printf, trap
// and maths.

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/internal.h"

namespace sim {
namespace impl {

uint32_t smem_offset(Block& b, const void* ptr, size_t len, Place p, int tid) {
  const intptr_t off = static_cast<const char*>(ptr) - b.smem;
  const size_t limit = b.layout_frozen ? b.smem_size : b.static_size;
  if (off < 0 || size_t(off) + len > limit)
    raise_device(
        kIllegalAddress, "out-of-range shared access", tid, p,
        fmt("%zu bytes at %p are outside the block's %zu bytes of shared memory", len, ptr, limit));
  return uint32_t(off);
}

// cp.async landing: a copy's bytes reach shared memory, as a write by the
// issuing thread, at that thread's wait that covers its group (or its exit).
namespace {
void land(Block& b, Thread& t, const AsyncCopy& c) {
  if (b.checks) {
    for (uint32_t i = 0; i < c.size; ++i) b.pending[c.dst + i]--;
    smem_check_write(b, t, c.dst, c.size, c.site, site_place(b, c.site));
  }
  std::memcpy(b.smem + c.dst, c.data, c.size);
}

}  // namespace

void land_until(Block& b, Thread& t, uint32_t limit) {
  while (t.copies_head < t.copies.size() && t.copies[t.copies_head].group < limit)
    land(b, t, t.copies[t.copies_head++]);
  if (t.copies_head == t.copies.size()) {
    t.copies.clear();
    t.copies_head = 0;
  }
}

}  // namespace impl

namespace {
[[noreturn]] void too_much_smem(const impl::Block& b, int tid, Place p) {
  impl::raise("too much shared memory", tid, p,
              impl::fmt("%zu bytes static + %zu dynamic exceed the %zu bytes per block",
                        b.static_size, b.dyn_size, impl::kSmemLimit));
}
}  // namespace

Dim3 thread_idx() {
  impl::Thread& t = impl::current_quiet();
  const Dim3 bd = impl::blk().L->block;
  return Dim3{unsigned(t.tid % bd.x), unsigned(t.tid / bd.x % bd.y),
              unsigned(t.tid / (bd.x * bd.y))};
}
Dim3 block_idx() {
  impl::current_quiet();
  return impl::blk().idx;
}
Dim3 block_dim() {
  impl::current_quiet();
  return impl::blk().L->block;
}
Dim3 grid_dim() {
  impl::current_quiet();
  return impl::blk().L->grid;
}

char* dynamic_smem() {
  impl::Thread& t = impl::current_quiet();
  (void)t;
  impl::Block& b = impl::blk();
  if (!b.layout_frozen) {
    b.layout_frozen = true;
    b.dyn_base = (b.static_size + 1023) / 1024 * 1024;
    b.smem_size = b.dyn_base + b.dyn_size;
    if (b.smem_size > impl::kSmemLimit) too_much_smem(b, t.tid, t.last_place);
  }
  return b.smem + b.dyn_base;
}

size_t shared_address(const void* p) {
  const impl::Block* b = impl::tl_block;
  const char* c = static_cast<const char*>(p);
  if (b && b->cur && c >= b->smem && c < b->smem + impl::kSmemLimit) return size_t(c - b->smem);
  return size_t(uint32_t(reinterpret_cast<uintptr_t>(p)));
}

void* static_smem(size_t bytes, size_t align, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const size_t k = t.static_index++;
  if (k < b.static_allocs.size()) {
    if (b.static_allocs[k].second != bytes)
      impl::raise("static shared mismatch", t.tid, p,
                  impl::fmt("static shared allocation %zu has %zu bytes here but %zu in another "
                            "thread",
                            k, bytes, b.static_allocs[k].second));
    return b.smem + b.static_allocs[k].first;
  }
  if (align == 0) align = 1;
  const size_t end =
      b.static_allocs.empty() ? 0 : b.static_allocs.back().first + b.static_allocs.back().second;
  const size_t off = (end + align - 1) / align * align;
  if (b.layout_frozen && off + bytes > b.dyn_base) {
    // The dynamic area was placed too early: rerun the block with this layout.
    b.relayout = off + bytes;
    b.failed = true;
    throw impl::FiberAbort();
  }
  b.static_allocs.push_back({off, bytes});
  b.static_size = std::max(b.static_size, off + bytes);
  if (b.layout_frozen) b.smem_size = std::max(b.smem_size, b.static_size);
  if (b.static_size + b.dyn_size > impl::kSmemLimit) too_much_smem(b, t.tid, p);
  return b.smem + off;
}

uint32_t smem_addr(const void* ptr, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const intptr_t off = static_cast<const char*>(ptr) - b.smem;
  if (off < 0 || size_t(off) > impl::kSmemLimit)
    impl::raise("invalid shared address", t.tid, p,
                impl::fmt("%p is not a shared-memory pointer", ptr));
  return uint32_t(off);
}

namespace {
void check_align(impl::Thread& t, const char* what, uintptr_t addr, size_t bytes, Place p) {
  if ((bytes == 2 || bytes == 4 || bytes == 8 || bytes == 16) && (addr & (bytes - 1)))
    impl::raise_device(kMisalignedAddress, "misaligned address", t.tid, p,
                       impl::fmt("%s of %zu bytes at misaligned address 0x%zx", what, bytes,
                                 size_t(addr & impl::kAddressMask)));
}

}  // namespace

void ld_shared(void* dst, const void* smem_src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const uint32_t off = impl::smem_offset(b, smem_src, bytes, p, t.tid);
  check_align(t, "ld.shared", off, bytes, p);
  if (b.checks) impl::smem_check_read(b, t, off, uint32_t(bytes), impl::site_of(b, t, p), p);
  std::memcpy(dst, b.smem + off, bytes);
}

void st_shared(void* smem_dst, const void* src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  const uint32_t off = impl::smem_offset(b, smem_dst, bytes, p, t.tid);
  check_align(t, "st.shared", off, bytes, p);
  if (b.checks) impl::smem_check_write(b, t, off, uint32_t(bytes), impl::site_of(b, t, p), p);
  std::memcpy(b.smem + off, src, bytes);
}

void ld_global(void* dst, const void* gmem_src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  check_align(t, "ld.global", reinterpret_cast<uintptr_t>(gmem_src), bytes, p);
  const void* src = check_global(t, gmem_src, bytes, "ld.global", p);
  impl::blk().counters.global_load_bytes += bytes;
  std::memcpy(dst, src, bytes);
  impl::after_global_load(src, bytes);
}

void prefetch_l2(const void* gmem_addr, Place p) {
  // A hint: no effect on memory or results, but bounds-checked like a load of
  // its byte (the PTX executor's prefetch comes here too).
  impl::Thread& t = impl::current(p);
  check_global(t, gmem_addr, 1, "prefetch.global.L2", p);
}

void st_global(void* gmem_dst, const void* src, size_t bytes, Place p) {
  impl::Thread& t = impl::current(p);
  check_align(t, "st.global", reinterpret_cast<uintptr_t>(gmem_dst), bytes, p);
  void* dst = const_cast<void*>(check_global(t, gmem_dst, bytes, "st.global", p));
  impl::blk().counters.global_store_bytes += bytes;
  std::memcpy(dst, src, bytes);
}

void cp_async(void* smem_dst, const void* gmem_src, int cp_size, int src_size, Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  if (cp_size != 4 && cp_size != 8 && cp_size != 16)
    impl::raise("invalid cp.async", t.tid, p, impl::fmt("cp-size %d is not 4, 8 or 16", cp_size));
  if (src_size < 0 || src_size > cp_size)
    impl::raise("invalid cp.async", t.tid, p,
                impl::fmt("src-size %d is outside 0..%d", src_size, cp_size));
  const uint32_t off = impl::smem_offset(b, smem_dst, size_t(cp_size), p, t.tid);
  check_align(t, "cp.async destination", off, size_t(cp_size), p);
  check_align(t, "cp.async source", reinterpret_cast<uintptr_t>(gmem_src), size_t(cp_size), p);
  gmem_src = check_global(t, gmem_src, size_t(src_size), "cp.async source", p);
  impl::AsyncCopy c;
  c.dst = off;
  c.size = uint8_t(cp_size);
  c.group = t.cp_groups;
  c.site = b.checks ? impl::site_of(b, t, p) : 0;
  std::memset(c.data, 0, sizeof c.data);
  if (src_size) std::memcpy(c.data, gmem_src, size_t(src_size));
  b.counters.cp_async_bytes += uint64_t(src_size);
  if (b.checks)
    for (int i = 0; i < cp_size; ++i) b.pending[off + i]++;
  t.copies.push_back(c);
}

void cp_async_commit(Place p) { impl::current(p).cp_groups++; }

void cp_async_wait(int n, Place p) {
  impl::Thread& t = impl::current(p);
  if (n < 0) impl::raise("invalid cp.async", t.tid, p, "negative wait_group count");
  const uint32_t limit = t.cp_groups > uint32_t(n) ? t.cp_groups - uint32_t(n) : 0;
  impl::land_until(impl::blk(), t, limit);
}

void fence_proxy_async(Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  // Only a fence after a new write publishes anything new; the writes made
  // since the previous recorded fence are published at this thread's clock.
  if (!b.checks || !t.proxy_dirty) return;
  t.proxy_fence_clk.push_back(b.vc_of(t.tid)[t.tid]);
  t.proxy_dirty = false;
}

void device_printf(const char* f, ...) {
  impl::Thread& t = impl::current_quiet();
  (void)t;
  char buf[4096];
  va_list ap;
  va_start(ap, f);
  const int len = vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  if (len > 0) impl::blk().printf_out.append(buf, std::min<size_t>(size_t(len), sizeof buf - 1));
}

void trap(Place p) {
  impl::Thread& t = impl::current(p);
  impl::Block& b = impl::blk();
  if (!b.failed) {
    b.failed = true;
    b.trapped = true;
    b.device_error = kLaunchFailure;
    b.fault = impl::format_header(b, "trap", t.tid, p) + "trap instruction";
  }
  throw impl::FiberAbort();
}

// ex2.approx.f32, ex2.approx.ftz.f32 and lg2.approx.f32. In their normal
// range the results are the host's double-precision exp2/log2 rounded to float
// (correctly rounded but for double-rounding cases far below the hardware's
// own error bound).
// A NaN result is the canonical NaN 0x7fffffff, as for every float result on
// the GPU: the host's exp2/log2 would keep the input's payload (or give its
// own default NaN, negative on x86-64 for log2 of a negative number).
static float canonical(float r) {
  const uint32_t nan = 0x7fffffffu;
  float c;
  std::memcpy(&c, &nan, 4);
  return r != r ? c : r;
}

float ex2_approx(float x) {
  if (x < -126.0f) {
    const float r = float(std::exp2(double(x) * 0.5));
    return r * r;
  }
  return canonical(float(std::exp2(double(x))));
}

float ex2_approx_ftz(float x) {
  // Subnormal inputs count as (signed) zero, subnormal results become +0.
  if (std::fpclassify(x) == FP_SUBNORMAL) x = 0.0f;
  const float r = float(std::exp2(double(x)));
  return std::fpclassify(r) == FP_SUBNORMAL ? 0.0f : canonical(r);
}

float lg2_approx(float x) {
  if (x > 0.0f && x < 0x1p-126f) return float(std::log2(double(x * 0x1p24f))) - 24.0f;
  return canonical(float(std::log2(double(x))));
}

// cvt.rn.f16x2.e4m3x2: every e4m3 value (1 sign, 4 exponent bits of bias 7,
// 3 mantissa bits; no infinities; exponent and mantissa all ones is NaN) is
// a normal f16 value or zero, so the widening is exact. Both NaN codes (0x7f,
// 0xff) give the canonical f16 NaN 0x7fff.
static uint16_t f16_of_e4m3(uint8_t code) {
  const uint16_t sign = uint16_t((code & 0x80u) << 8);
  const int exponent = (code >> 3) & 0xf;
  const int mantissa = code & 0x7;
  if (exponent == 0xf && mantissa == 0x7) return 0x7fff;
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    // Subnormal: mantissa x 2^-9 = 2^(p - 9) x (mantissa / 2^p), p its top bit.
    const int p = mantissa >= 4 ? 2 : mantissa >= 2 ? 1 : 0;
    return uint16_t(sign | ((p + 6) << 10) | ((mantissa - (1 << p)) << (10 - p)));
  }
  return uint16_t(sign | ((exponent + 8) << 10) | (mantissa << 7));
}

uint32_t cvt_f16x2_e4m3x2(uint16_t codes) {
  return uint32_t(f16_of_e4m3(uint8_t(codes & 0xffu))) |
         (uint32_t(f16_of_e4m3(uint8_t(codes >> 8))) << 16);
}

}  // namespace sim
