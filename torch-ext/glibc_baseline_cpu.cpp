// The rest of what keeps the CPU library of the package (the emulated build)
// within glibc 2.28 and PyTorch's C++ runtime (GLIBCXX_3.4.22), beside
// glibc_baseline.cpp; cmake/kavro_package.cmake links both and wraps the
// calls below (--wrap=NAME sends every call of NAME in the library to
// __wrap_NAME). scripts/kavro_manylinux.py checks the result.
//
// glibc keeps every earlier version of a symbol when it adds a new one, so a
// call can be bound to the version glibc 2.28 has instead of the newest one
// the build machine's headers and libraries select:
//   exp2, log2      GLIBC_2.29 is the same implementation without the
//                   errno wrapper; the earlier version sets errno on overflow
//                   and on a domain error, which the emulator never reads.
//   pthread_once    GLIBC_2.34 moved it from libpthread into libc; the
//   dladdr          earlier versions are the same functions, found in
//                   libpthread.so.0 and libdl.so.2 on glibc 2.28, which
//                   PyTorch's own libraries need (NEEDED) and so are loaded
//                   wherever this library can be.
// The versions before are GLIBC_2.2.5 on x86_64 and GLIBC_2.17 (the first)
// on AArch64.
//
// std::runtime_error's move constructor is GLIBCXX_3.4.26 (GCC 9); PyTorch
// needs 3.4.22 at most. A hidden definition binds the library's uses to its
// copy constructor (GLIBCXX_3.4), which leaves the source as it was: a
// moved-from exception object keeps its message, which is what a copy gives.
//
// No header declares these names here: the definitions must not meet the
// headers' declarations of the same symbols.

#if defined(__x86_64__)
#define KAVRO_GLIBC_BASE "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define KAVRO_GLIBC_BASE "GLIBC_2.17"
#else
#error "glibc_baseline_cpu.cpp knows the first glibc versions of x86_64 and AArch64 only"
#endif

extern "C" {
double kavro_glibc_exp2(double);
double kavro_glibc_log2(double);
int kavro_glibc_pthread_once(void* once, void (*init)(void));
int kavro_glibc_dladdr(const void* address, void* info);
}
__asm__(".symver kavro_glibc_exp2, exp2@" KAVRO_GLIBC_BASE);
__asm__(".symver kavro_glibc_log2, log2@" KAVRO_GLIBC_BASE);
__asm__(".symver kavro_glibc_pthread_once, pthread_once@" KAVRO_GLIBC_BASE);
__asm__(".symver kavro_glibc_dladdr, dladdr@" KAVRO_GLIBC_BASE);

extern "C" {
__attribute__((visibility("hidden"))) double __wrap_exp2(double x) { return kavro_glibc_exp2(x); }
__attribute__((visibility("hidden"))) double __wrap_log2(double x) { return kavro_glibc_log2(x); }
__attribute__((visibility("hidden"))) int __wrap_pthread_once(void* once, void (*init)(void)) {
  return kavro_glibc_pthread_once(once, init);
}
__attribute__((visibility("hidden"))) int __wrap_dladdr(const void* address, void* info) {
  return kavro_glibc_dladdr(address, info);
}

// std::runtime_error::runtime_error(const runtime_error&) and (runtime_error&&):
// `this` and the source are the first two arguments on both architectures.
void kavro_runtime_error_copy(void* self, const void* from) __asm__("_ZNSt13runtime_errorC2ERKS_");
__attribute__((visibility("hidden"))) void kavro_runtime_error_move(void* self, void* from) noexcept
    __asm__("_ZNSt13runtime_errorC2EOS_");
__attribute__((visibility("hidden"))) void kavro_runtime_error_move_complete(void* self, void* from) noexcept
    __asm__("_ZNSt13runtime_errorC1EOS_");
void kavro_runtime_error_move(void* self, void* from) noexcept { kavro_runtime_error_copy(self, from); }
void kavro_runtime_error_move_complete(void* self, void* from) noexcept {
  kavro_runtime_error_copy(self, from);
}
}
