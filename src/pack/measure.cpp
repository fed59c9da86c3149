#include "pack/measure.h"

#include "image/image.h"

namespace {

uint64_t EntryLength(const TEntry& e) { return kEntryHeaderSize + 2 * uint64_t{e.units}; }

}  // namespace

uint64_t SectionLength(const TTree& tree, uint32_t dir) {
  uint64_t end = kSectionHeaderSize;
  const TDir& d = tree.dirs[dir];
  for (uint32_t i = d.first; i < d.first + d.count; ++i) {
    if (tree.entries[i].isDir) end = AlignUp4(end) + EntryLength(tree.entries[i]);
  }
  return end;
}

uint64_t FileListSize(const TTree& tree, uint32_t dir) {
  uint64_t size = 0;
  const TDir& d = tree.dirs[dir];
  for (uint32_t i = d.first; i < d.first + d.count; ++i) {
    if (!tree.entries[i].isDir) size = AlignUp4(size + EntryLength(tree.entries[i]));
  }
  return size;
}

uint64_t MeasureTree(const TTree& tree, MeasureKind kind) {
  uint64_t sum = 0;
  for (uint32_t dir = 0; dir < tree.dirs.size(); ++dir) {
    if (kind == kDirectoryArea) {
      sum += AlignUp4(SectionLength(tree, dir));
    } else if (kind == kFileListArea) {
      sum += FileListSize(tree, dir);
    } else {
      const TDir& d = tree.dirs[dir];
      for (uint32_t i = d.first; i < d.first + d.count; ++i) {
        if (!tree.entries[i].isDir) sum += AlignUp4(tree.entries[i].size);
      }
    }
  }
  return sum;
}
