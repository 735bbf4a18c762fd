// An engine's library calling the planner's host function directly: with a
// CPU tensor the call must come back with the library's own check failure.
#include <cstring>
#include <string>

#include <ATen/ATen.h>

#include "kavro_mla/kavro_mla_api.h"

extern "C" const char* engine_plan_on_cpu() {
  static std::string message;
  at::Tensor seqlens_k = at::zeros({3}, at::kInt);
  try {
    std::vector<at::Tensor> plan = get_mla_metadata(seqlens_k, 128, 1);
    message = "planned " + std::to_string(plan.size());
  } catch (const c10::Error& e) {
    message = e.what_without_backtrace();
  }
  return message.c_str();
}
