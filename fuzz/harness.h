// The checks behind the fuzz targets, shared with the replay test that runs
// the committed corpus in every ordinary build.
//
// An unpack input is one byte that picks the start offset (its value modulo
// 64), then the bytes of the file that holds the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A scratch area for unpack runs:
//   root/           holds only box/
//   root/box/       holds only img.bin and out/
//   root/box/out/   the target directory, emptied before every run
// Anything found outside out/ after a run escaped the target.
struct TUnpackBox {
  std::string root;
  std::string box;
  std::string image;
  std::string out;  // without the trailing "/"
};

// A check of one input run in an unpack box; empty when every check holds.
using TBoxCheck = std::string (*)(const TUnpackBox& box, const uint8_t* data, size_t size);

// The body of a fuzz target: runs `check` on the input in one box made on
// the first call and removed at exit, and traps when the check fails.
int RunBoxedCheck(const char* what, TBoxCheck check, const uint8_t* data, size_t size);

// Creates the area under $TMPDIR (or /tmp); false when it cannot.
bool MakeUnpackBox(TUnpackBox* box);
// Removes the area and everything in it.
void RemoveUnpackBox(const TUnpackBox& box);

// Runs one input through the reader and checks what it left behind. Returns
// an empty string when every check holds, else what went wrong:
//   - every file opened for writing and every directory made lies strictly
//     inside out/, with no path component that is empty, "." or "..";
//   - nothing but img.bin and out/ exists in the box and nothing but the
//     box in the root;
//   - the image is unchanged;
//   - out/ holds only directories and plain files, together no longer
//     than the image and no more of them than the image has bytes;
//   - every line printed starts with "; ";
//   - listing and checking the image create nothing and print only "; "
//     lines; the listing gives the same image errors as the unpack (paths
//     inside the image instead of the target; errors of the host and
//     entries landing on one file left out, and when the host had errors
//     the comparison is skipped), and the check fails whenever the unpack
//     reported an error about the image.
std::string CheckUnpackInput(const TUnpackBox& box, const uint8_t* data, size_t size);

// The checks on what a run left on disk, the first four above.
std::string CheckLeftovers(const TUnpackBox& box, const uint8_t* image, size_t imageSize);

// True when `path` lies strictly inside `target` (which ends in "/") and
// none of its components below it is empty, "." or "..". `mayBeTarget`
// accepts the target itself, with or without its "/".
bool InsideTarget(std::string_view target, std::string_view path, bool mayBeTarget);

// Unpacks the input as CheckUnpackInput does, then packs the tree that came
// out. When the writer takes it without an error, its image must unpack
// cleanly to the same tree (names beginning with "." left out, as the
// writer leaves them out), and that copy must pack to the same bytes.
std::string CheckRoundTripInput(const TUnpackBox& box, const uint8_t* data, size_t size);

// How many creations (files opened for writing and directories made) the
// watch has seen during unpack runs so far. Lets a test prove the watch is
// on: the path checks above only work while it sees the reader's calls.
uint64_t WatchedCreations();

// Plants the headers of an image twice among the input bytes, once inside
// and once at the very end of a dump, and looks for images with pieces of
// a size the first byte picks. Both must be found, and exactly the places
// where a byte-by-byte search finds a plausible image start.
std::string CheckScanInput(const TUnpackBox& box, const uint8_t* data, size_t size);

// Checks ParseOptionNumber against properties that follow from its
// contract: leading blanks and trailing text change nothing, a sign negates,
// and hexadecimal and decimal text of a value read back as that value.
// Returns an empty string when all hold, else the first that failed.
std::string CheckOptionNumberInput(const uint8_t* data, size_t size);
