// Looking at an image without unpacking it: listing its tree, and checking
// everything a flashing tool or the phone relies on. Neither writes to the
// disk, and neither reads file contents.
#pragma once

#include <cstdint>
#include <string>

#include "ApiFunc/report.h"

// Prints the layout, then one line per directory and file of the image at
// `startOffset` in `imagePath`, depth-first as an unpack goes, each with
// its path inside the image ("/" for the root) and the positions and
// lengths an unpack prints. A damaged image gives the error lines an unpack
// into an empty directory would give. True when the image was listed
// without an error.
bool ListImage(TReport& report, const std::string& imagePath, uint32_t startOffset);

// Prints the layout, then one "; error:" line for each problem of the image
// at `startOffset`, and one "; warning:" line for each thing that works but
// that this tool's writer would not make. When `maxEnd` is not 0 the image
// must end by that file position. True when no error was found.
bool CheckImage(TReport& report, const std::string& imagePath, uint32_t startOffset, uint32_t maxEnd);
