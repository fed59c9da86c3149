// Comparing an image with a directory tree, or with another image: what
// packing the one would change in the other. The reader and the writer meet
// here, above both: a tree is listed as a pack lists it, an image walked as
// an unpack walks it.
#pragma once

#include <cstdint>
#include <string>

#include "ApiFunc/report.h"

// Compares `source` with the image at `startOffset` in `imagePath`.
// `source` is a directory, taken as a pack would store it (the same names
// left out, links followed, the same order), or a file holding an image at
// offset 0 (else the one image a search finds in it). Prints one line per
// difference in the writer's order, told as what packing `source` would
// change in the image: "; added [p] length [0x…]", "; removed [p] length
// [0x…]", "; changed [p] length [0x…] to [0x…]", "; changed [p] contents",
// and "; added [dir/]", "; removed [dir/]" for a directory on one side only.
// `*differences` receives their count. False, after its error lines, when
// either side could not be read at all; a damaged image is compared as far
// as it can be read.
bool CompareWithImage(TReport& report, const std::string& source, const std::string& imagePath,
                      uint32_t startOffset, uint64_t* differences);

