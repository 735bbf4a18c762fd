// Keeps the libraries of the package within glibc 2.28 (manylinux_2_28, as
// PyTorch's own wheels): scripts/kavro_manylinux.py checks every shipped
// library, tests/test_wheel.py runs it on the built wheels.
//
// The C++ runtime's headers (ext/atomicity.h, through <memory>, <string>,
// <mutex>, ...) read glibc's `__libc_single_threaded` (GLIBC_2.32) wherever
// the build machine's glibc has <sys/single_threaded.h>, to skip the atomic
// read-modify-writes of reference counts while a process has one thread.
// Bound to glibc's, that one read makes the library refuse to load on glibc
// 2.28 to 2.31. This definition, hidden, is what the linker binds every
// reference in this library to instead; the dynamic symbol table then has no
// such reference. Its value 0 says "more than one thread may run": the
// inlined code always takes the atomic path, which is correct in every
// process (it is the path glibc's own flag selects once a second thread has
// started), and costs nothing that matters here, a few reference counts per
// call. The C++ runtime's own compiled code (libstdc++.so) keeps glibc's flag.
//
// No header is included: glibc's declaration of the symbol must not be seen
// here with another visibility.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
