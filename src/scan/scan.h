// Finding images inside a larger file, such as a dump of a whole flash
// chip, for a user who does not know the start offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "ApiFunc/report.h"
#include "image/image.h"
#include "platform/platform.h"

// The piece of the file read at a time.
constexpr size_t kScanPiece = 1024 * 1024;

// Start offsets are 32-bit: images are looked for below this position.
constexpr uint64_t kScanEnd = uint64_t{1} << 32;

// The erased state of flash, which fills the room around an image in a dump.
constexpr char kErased = '\xFF';

// Finds the first byte from..to of `file` that is not `fill`; `*at` is
// `to` when there is none. Reads a bounded piece at a time. False on a read
// error.
bool FindOther(THandle file, uint64_t from, uint64_t to, char fill, uint64_t* at);

// Where the erased flash that follows position `from` in `file` (`size`
// bytes) ends: the room an image ending at `from` may grow into. `from`
// when none follows it, or when it cannot be read.
uint64_t ErasedAfter(THandle file, uint64_t from, uint64_t size);
// Whether an image starts at `pos` in `file`, probed as `how` says
// (ImageStartsAt); when it does and `end` is given, `*end` is the position
// right after it, by its header's body size. False when the bytes cannot be
// read.
bool ImageAt(THandle file, uint64_t pos, TImageProbe how, uint64_t* end = nullptr);

// Calls `found` with every start offset below `end` in `file` where a
// complete image header is followed by a plausible volume header
// (TImageProbe::kPlausible), in increasing order. Reads the file once, front
// to back, `pieceSize` bytes at a time. False, with the position reached in
// `*failedAt`, on a read error.
bool FindImages(THandle file, uint64_t end, size_t pieceSize,
                const std::function<void(uint32_t)>& found, uint64_t* failedAt);

// Records the hint "image header on [0x400], use -f 0x400" for each image
// FindImages finds, or "no image header in the file".
void PrintImageHints(TReport& report, THandle file);
