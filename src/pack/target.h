// The file an image is being written into, from the moment the target is
// looked at until the new image takes its place or is thrown away. The
// image is always written into a new file beside the target, which takes
// the target's name only when the run has printed no error and every byte
// is in place: a failure, a refusal or an interruption at any point leaves
// the old file as it was and nothing beside it.
#pragma once

#include <cstdint>
#include <string>

#include "ApiFunc/report.h"
#include "platform/platform.h"

struct TImageTarget {
  std::string path;           // the file the image replaces or goes into
  uint64_t start = 0;         // file position of the image header
  uint64_t end = 0;           // the image must end by here; 0: anywhere
  bool intoDump = false;      // keep the file's bytes outside start..end
  bool endGiven = false;      // the user set `end`; else it is where the old image ends
  bool newDump = false;       // nothing was at `path`: a dump of erased flash is made
  THandle old = kNoHandle;    // the file there now, when there is one to read
  uint64_t oldSize = 0;
  THandle file = kNoHandle;   // the new file, armed for removal until it commits
  std::string tempPath;

  TImageTarget() = default;
  TImageTarget(const TImageTarget&) = delete;
  TImageTarget& operator=(const TImageTarget&) = delete;
  ~TImageTarget();
};

// Looks at what is at `path` for a new image at `start` that must end by
// `end` (0: anywhere), its findings going to `report`. Only nothing, a link (replaced itself, never the
// file it points to) or a file that holds an image and nothing else (zero
// bytes, then an image at some offset that ends where the file ends; or an
// empty file) gives up its name. False, with the error lines, otherwise.
bool PrepareImageTarget(TReport& report, TImageTarget* t, const std::string& path, uint32_t start, uint32_t end);

// Looks at the flash dump at `path` for an image going into it at `start`,
// up to `end` (0: the extent of the image already there). The region must
// hold an image followed by blank bytes, or blank bytes alone (all 0xFF,
// erased flash, or all 0x00), and blank bytes alone only where no image
// before `start` runs on into them through blank bytes (a start offset
// mistyped into the room of the image there). Nothing at `path` and an
// `end` gives a new dump of `end` bytes of erased flash, which the commit
// announces. The dump is locked against a second run. False, with the
// error lines, otherwise.
bool PrepareDumpTarget(TReport& report, TImageTarget* t, const std::string& path, uint32_t start, uint32_t end);

// Creates the new file for an image that ends at `imageEnd`, after
// checking it fits, and copies into it what goes before the image. False,
// with the error lines, otherwise.
bool OpenTarget(TReport& report, TImageTarget* t, uint64_t imageEnd);

// Finishes the file once the image is written (false for `written` when a
// write has failed) and gives it the target's name, unless the run's
// `report` holds an error: then it is thrown away with "; error: image not
// written [path]", recorded in `report`. True when the new image took the
// target's name.
bool CommitTarget(TImageTarget* t, TReport* report, uint64_t imageEnd, bool written);

// Throws the new file away, if it is still there. Safe at any point, also
// while unwinding after memory ran out: it allocates nothing.
void AbortTarget(TImageTarget* t);
