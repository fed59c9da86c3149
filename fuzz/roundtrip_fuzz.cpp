// Feeds arbitrary bytes to the reader as the unpack target does, then puts
// whatever tree came out through the writer and the reader again: the
// writer must take any tree the reader makes back to the same tree, and
// to the same bytes every time (see harness.h).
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
  const std::string problem = CheckRoundTripInput(g_box, data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "round trip check failed: %s\n", problem.c_str());
    __builtin_trap();
  }
  return 0;
}
