// Sizes of the three variable areas of the image a listed tree packs into,
// and the path of directories a walk of its copies is on.
#pragma once

#include <cstdint>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "pack/tree.h"

// Bytes from the start of the directory's section to the end of its last
// entry's name: the section length its header and its parent's entry carry.
uint64_t SectionLength(const TTree& tree, uint32_t dir);

// Bytes of the directory's file list, final pad included; 0 without files.
uint64_t FileListSize(const TTree& tree, uint32_t dir);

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

// The directories from the root down to the one being packed. A directory
// met again among them is a loop: that copy of it is packed empty.
struct TPackPath {
  std::vector<uint32_t> dirs;
  std::vector<uint32_t> depth;  // per directory of the tree: 1 + its place in `dirs`, or 0
};

void StartPath(TPackPath* path, const TTree& tree);
inline bool OnPath(const TPackPath& path, uint32_t dir) { return path.depth[dir] != 0; }
void PushPath(TPackPath* path, uint32_t dir);
void PopPath(TPackPath* path);

// The sizes of the whole tree as packed. When they add up to more than
// `limit` bytes, the measure may stop there and sets `*over`. Each copy
// of a directory is measured once for every distinct set of directories of
// its own loops above it, and kept: a copy on no loop once in all.
// `*copies`, when given, receives the count of copies measured (tests).
TAreaSizes MeasureTree(const TTree& tree, uint64_t limit, bool* over, uint64_t* copies = nullptr);

// The size lines' figures for an image of these sizes ending at `end`,
// which must end by `limit` (0: anywhere).
TImageSize SizeOfImage(const TAreaSizes& sizes, uint64_t end, uint64_t limit);
