// Sizes of the three variable areas of the image a listed tree packs into.
#pragma once

#include <cstdint>

#include "ApiFunc/ApiFunc.h"
#include "tree/tree.h"

struct TAreaSizes {
  uint64_t directories = 0;  // the directory area: sections, each rounded up to 4
  uint64_t fileLists = 0;    // the file-list area
  uint64_t data = 0;         // the data area: contents, each rounded up to 4
  // What the size lines count: the directories (copies included), files
  // and bytes of contents stored.
  uint64_t dirCount = 0;
  uint64_t fileCount = 0;
  uint64_t fileBytes = 0;
};

// The sizes of the whole tree as packed. When they add up to more than
// `limit` bytes, the measure may stop there (the sizes are then not whole)
// and sets `*over`. Each copy
// of a directory is measured once for every distinct set of directories of
// its own loops above it, and kept: a copy on no loop once in all.
// `*copies`, when given, receives the count of copies measured (tests).
TAreaSizes MeasureTree(const TTree& tree, uint64_t limit, bool* over, uint64_t* copies = nullptr);

// The size lines' figures for an image of these sizes ending at `end`,
// which must end by `limit` (0: anywhere).
TImageSize SizeOfImage(const TAreaSizes& sizes, uint64_t end, uint64_t limit);
