// Fiber stacks and user-space context switches.
//
// x86-64 SysV and AArch64 have hand-written switches that save exactly the
// callee-saved state (integer registers, the callee-saved FP registers on
// AArch64, and the FP control words: MXCSR and the x87 control word, FPCR);
// everything else is caller-saved across the call to context_switch. Other
// targets fall back to ucontext.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "sim/internal.h"

namespace sim {
namespace impl {

Stack stack_alloc(size_t usable_bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  usable_bytes = (usable_bytes + page - 1) / page * page;
  Stack s;
  s.map_size = usable_bytes + page;
  void* m = mmap(nullptr, s.map_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  s.map = static_cast<char*>(m);
  // Guard page below the stack: an overflow faults instead of corrupting a neighbour.
  mprotect(s.map, page, PROT_NONE);
  s.top = s.map + s.map_size;
  return s;
}

void stack_free(Stack& s) {
  if (s.map) munmap(s.map, s.map_size);
  s = Stack{};
}

#if defined(SIM_UCONTEXT)

namespace {
struct Start {
  void (*fn)(void*);
  void* arg;
};
void uc_entry(unsigned hi, unsigned lo) {
  Start* st = reinterpret_cast<Start*>((uintptr_t(hi) << 32) | uintptr_t(lo));
  st->fn(st->arg);
  abort();
}
}  // namespace

void context_make(Context* ctx, const Stack& stack, void (*fn)(void*), void* arg) {
  getcontext(&ctx->uc);
  // The start record lives at the top of the fiber's own stack.
  Start* st = reinterpret_cast<Start*>(stack.top - 64);
  st->fn = fn;
  st->arg = arg;
  ctx->uc.uc_stack.ss_sp = stack.map + sysconf(_SC_PAGESIZE);
  ctx->uc.uc_stack.ss_size = size_t(stack.top - 64 - (stack.map + sysconf(_SC_PAGESIZE)));
  ctx->uc.uc_link = nullptr;
  const uintptr_t p = reinterpret_cast<uintptr_t>(st);
  makecontext(&ctx->uc, reinterpret_cast<void (*)()>(uc_entry), 2, unsigned(p >> 32),
              unsigned(p & 0xffffffffu));
}

void context_switch(Context* from, Context* to) { swapcontext(&from->uc, &to->uc); }

#else

extern "C" void sim_context_switch(void** save_sp, void* load_sp);
extern "C" void sim_fiber_entry();

#if defined(__x86_64__)
// Frame on a suspended stack (low to high): MXCSR, x87 CW (8 bytes), r15, r14,
// r13, r12, rbx, rbp, return address.
asm(R"(
  .text
  .globl sim_context_switch
  .type sim_context_switch,@function
  .p2align 4
sim_context_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size sim_context_switch,.-sim_context_switch

  .globl sim_fiber_entry
  .type sim_fiber_entry,@function
  .p2align 4
sim_fiber_entry:
  movq %r13, %rdi
  callq *%r12
  ud2
  .size sim_fiber_entry,.-sim_fiber_entry
)");

void context_make(Context* ctx, const Stack& stack, void (*fn)(void*), void* arg) {
  uint64_t* sp = reinterpret_cast<uint64_t*>(stack.top);
  // `ret` into sim_fiber_entry leaves the stack pointer at stack.top (16-byte
  // aligned), so its call gives the callee the SysV entry alignment.
  *--sp = reinterpret_cast<uint64_t>(&sim_fiber_entry);  // return address
  *--sp = 0;                                             // rbp
  *--sp = 0;                                             // rbx
  *--sp = reinterpret_cast<uint64_t>(fn);                // r12
  *--sp = reinterpret_cast<uint64_t>(arg);               // r13
  *--sp = 0;                                             // r14
  *--sp = 0;                                             // r15
  uint32_t mxcsr;
  uint16_t fpucw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  *--sp = uint64_t(mxcsr) | (uint64_t(fpucw) << 32);
  ctx->sp = sp;
}

#elif defined(__aarch64__)
// Frame (176 bytes): x19..x30 at 0..95, d8..d15 at 96..159, FPCR at 160.
asm(R"(
  .text
  .globl sim_context_switch
  .type sim_context_switch,%function
  .p2align 4
sim_context_switch:
  sub sp, sp, #176
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mrs x9, fpcr
  str x9, [sp, #160]
  mov x9, sp
  str x9, [x0]
  mov sp, x1
  ldr x9, [sp, #160]
  msr fpcr, x9
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #176
  ret
  .size sim_context_switch,.-sim_context_switch

  .globl sim_fiber_entry
  .type sim_fiber_entry,%function
  .p2align 4
sim_fiber_entry:
  mov x0, x20
  blr x19
  brk #0
  .size sim_fiber_entry,.-sim_fiber_entry
)");

void context_make(Context* ctx, const Stack& stack, void (*fn)(void*), void* arg) {
  char* sp = stack.top - 176;
  uint64_t* f = reinterpret_cast<uint64_t*>(sp);
  std::memset(f, 0, 176);
  f[0] = reinterpret_cast<uint64_t>(fn);                 // x19
  f[1] = reinterpret_cast<uint64_t>(arg);                // x20
  f[11] = reinterpret_cast<uint64_t>(&sim_fiber_entry);  // x30
  uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  f[20] = fpcr;
  ctx->sp = sp;
}
#endif

void context_switch(Context* from, Context* to) { sim_context_switch(&from->sp, to->sp); }

#endif

}  // namespace impl
}  // namespace sim
