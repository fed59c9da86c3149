// Sizes of the three variable areas of the image a listed tree packs into.
#pragma once

#include <cstdint>

#include "ApiFunc/ApiFunc.h"
#include "pack/tree.h"

enum MeasureKind { kDirectoryArea = 0, kFileListArea = 1, kDataArea = 2 };

// Bytes from the start of the directory's section to the end of its last
// entry's name: the section length its header and its parent's entry carry.
uint64_t SectionLength(const TTree& tree, uint32_t dir);

// Bytes of the directory's file list, final pad included; 0 without files.
uint64_t FileListSize(const TTree& tree, uint32_t dir);

// One area's size for the whole tree.
uint64_t MeasureTree(const TTree& tree, MeasureKind kind);

// The size lines' figures for the image of the tree, whose body is
// `bodySize` bytes, written at `start` and due to end by `limit` (0: none).
TImageSize SizeOfImage(const TTree& tree, uint64_t bodySize, uint64_t start, uint64_t limit);
