// Feeds arbitrary bytes to the image reader: the first byte picks the start
// offset, the rest is the file that holds the image. Beyond the sanitizers,
// every run must leave nothing outside the target directory (see harness.h).
#include <cstdio>
#include <cstdlib>

#include "harness.h"

namespace {

TUnpackBox g_box;

void RemoveBox() { RemoveUnpackBox(g_box); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MakeUnpackBox(&g_box)) {
    std::fprintf(stderr, "cannot make a scratch directory\n");
    std::exit(2);
  }
  std::atexit(RemoveBox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = CheckUnpackInput(g_box, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "unpack check failed: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
