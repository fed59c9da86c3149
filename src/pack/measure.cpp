#include "pack/measure.h"

#include "image/image.h"

namespace {

uint64_t EntryLength(const TEntry& e) { return kEntryHeaderSize + 2 * uint64_t{e.units}; }

}  // namespace

uint64_t SectionLength(const TTree& tree, uint32_t dir) {
  uint64_t end = kSectionHeaderSize;
  for (const TEntry& e : Subdirs(tree, dir)) end = AlignUp4(end) + EntryLength(e);
  return end;
}

uint64_t FileListSize(const TTree& tree, uint32_t dir) {
  uint64_t size = 0;
  for (const TEntry& e : Files(tree, dir)) size = AlignUp4(size + EntryLength(e));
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
      for (const TEntry& e : Files(tree, dir)) sum += AlignUp4(e.size);
    }
  }
  return sum;
}
