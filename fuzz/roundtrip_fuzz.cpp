// Feeds arbitrary bytes to the reader as the unpack target does, then puts
// whatever tree came out through the writer and the reader again: the
// writer must take any tree the reader makes back to the same tree, and
// to the same bytes every time (see harness.h).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunBoxedCheck("round trip", CheckRoundTripInput, data, size);
}
