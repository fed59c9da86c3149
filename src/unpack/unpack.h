// The image reader: recreates the directory tree stored in an image.
#pragma once

#include <cstdint>
#include <string>

// Reads the image that starts at `startOffset` in `imagePath` and recreates
// its tree in `dirPath` (which ends in "/"). Prints the layout, one line per
// directory and file, and an error line for everything that goes wrong.
// False when the image could not be opened, its headers could not be read
// or the target directory could not be made; problems inside the tree are
// reported and skipped.
bool UnpackImage(const std::string& imagePath, const std::string& dirPath,
                 uint32_t startOffset);
