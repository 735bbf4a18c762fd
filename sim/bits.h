#pragma once
// The bit pattern of a float or double and the value of a bit pattern: how
// registers and memory hold floating-point values.

#include <cstdint>
#include <cstring>

namespace sim {

// The object representation of `from` read as a `To` of the same size.
template <typename To, typename From>
inline To bits_as(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "a bit pattern keeps its size");
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

inline uint32_t as_u32(float f) { return bits_as<uint32_t>(f); }
inline float as_f32(uint32_t u) { return bits_as<float>(u); }
inline uint64_t as_u64(double d) { return bits_as<uint64_t>(d); }
inline double as_f64(uint64_t u) { return bits_as<double>(u); }

}  // namespace sim
