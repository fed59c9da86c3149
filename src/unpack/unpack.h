// The image reader: recreates the directory tree stored in an image.
#pragma once

#include <cstdint>
#include <string>

#include "ApiFunc/report.h"

// Reads the image that starts at `startOffset` in `imagePath` and recreates
// its tree in `dirPath` (which ends in "/"). Prints the layout, one line per
// directory and file, and an error line for everything that goes wrong.
// False when the image could not be opened, its headers could not be read
// or the target directory could not be made; problems inside the tree are
// reported and skipped.
//
// A target that already holds something is compared with the image first:
// files equal to the image's are left untouched, and when anything the
// image would write differs from what is there (contents, a file against a
// folder, a link or device in the way, a file that cannot be read), nothing
// is written: each such path is reported, and the run fails. With
// `overwrite` those are replaced instead. Files the image does not hold stay
// as they are.
bool UnpackImage(TReport& report, const std::string& imagePath, const std::string& dirPath,
                 uint32_t startOffset, bool overwrite = false);
