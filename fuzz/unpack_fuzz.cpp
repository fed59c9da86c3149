// Feeds arbitrary bytes to the image reader: the first byte picks the start
// offset, the rest is the file that holds the image. Beyond the sanitizers,
// every run must leave nothing outside the target directory (see harness.h).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return RunBoxedCheck("unpack", CheckUnpackInput, data, size);
}
