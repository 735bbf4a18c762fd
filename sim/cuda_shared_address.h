#pragma once
// CuTe turns shared-memory pointers into shared addresses with
// __cvta_generic_to_shared when CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED is set
// (cute/arch/util.hpp, cast_smem_ptr_to_uint); without it, its host fallback
// prints "ERROR: cast_smem_ptr_to_uint not supported but used." and returns 0
// for every pointer. The emulated build sets the macro and includes this
// header first in every unit (sim/CMakeLists.txt), so CuTe's casts give the
// emulator's shared address: the offset into the running block's shared
// window, or for any other pointer (host code, or a host buffer that a test
// hands CuTe's descriptor builders to learn a layout's other fields) its low
// 32 bits, a start address that then means nothing.

#include <cstddef>

namespace sim {
size_t shared_address(const void* p);
}  // namespace sim

inline size_t __cvta_generic_to_shared(const void* p) { return sim::shared_address(p); }
