// The image writer: packs a directory tree into an image.
#pragma once

#include <cstdint>
#include <string>

#include "ApiFunc/report.h"

// Lists the tree at `dirPath` (ending in a separator) and prints the
// layout, then replaces `imagePath` with its image at `startOffset`, one
// line per directory and file. A nonzero `imageEnd` is where the image must
// end by (start offset + 128 + body), checked before anything is written.
// Only nothing, a link (replaced itself) or an image file at `imagePath`
// gives up its name. The image is written beside `imagePath` and takes its
// name once whole, and only when the run has printed no error. True when it
// was written; false, with error lines, otherwise, and then the old file is
// left as it was and nothing is left beside it.
bool PackImage(TReport& report, const std::string& imagePath, const std::string& dirPath, uint32_t startOffset,
               uint32_t imageEnd = 0);

// Packs the tree into the flash dump `dumpPath`, a regular file, in the
// region from `startOffset` up to `regionEnd`, which must hold an image
// followed by blank bytes or blank bytes alone: every byte outside it stays
// as it was, and the bytes between the image's end and `regionEnd` become
// 0xFF, erased flash. A `regionEnd` of 0 takes the extent of the image
// already at `startOffset`; with nothing at `dumpPath` and a `regionEnd`, a
// new dump of erased flash is made. The dump is changed in a copy that
// replaces it once whole, as PackImage replaces an image.
bool PackIntoDump(TReport& report, const std::string& dumpPath, const std::string& dirPath, uint32_t startOffset,
                  uint32_t regionEnd);
