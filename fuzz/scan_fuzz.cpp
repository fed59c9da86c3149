// Plants two images among arbitrary bytes and looks for them as a user
// without a start offset would: both, and nothing but image starts, must be
// found wherever the pieces read happen to end (see harness.h).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunBoxedCheck("scan", CheckScanInput, data, size);
}
