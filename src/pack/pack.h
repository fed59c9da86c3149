// The image writer: packs a directory tree into an image.
#pragma once

#include <cstdint>
#include <string>

// Lists the tree at `dirPath` (ending in "/"), then replaces `imagePath`
// with its image at `startOffset`, printing the layout and one line per
// directory and file. True when the image was written whole; false, with
// error lines, when the tree could not be listed or breaks a limit of the
// format (the old file is left alone), or when the image could not be
// created or written (nothing is left behind).
bool PackImage(const std::string& imagePath, const std::string& dirPath, uint32_t startOffset);
