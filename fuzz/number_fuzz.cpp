// Feeds arbitrary text to the option-value parser and checks the
// properties its contract implies (see harness.h).
#include <cstdio>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = CheckOptionNumberInput(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "option number check failed: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
