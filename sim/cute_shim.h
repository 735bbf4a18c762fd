#pragma once
// cute::GMMA names cute::SM90::GMMA once CuTe's MMA traits
// (cute/atom/mma_traits_sm90_gmma.hpp) are included; this makes the short name
// available with the arch headers alone, through the same using-directive CuTe
// itself has. For emulated code that names CuTe's GMMA enums without the traits.

#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/arch/mma_sm90_gmma.hpp>

namespace cute {
using namespace SM90;
}  // namespace cute
