#include "pack/measure.h"

#include "image/image.h"

namespace {

uint64_t EntryLength(const TEntry& e) { return kEntryHeaderSize + 2 * uint64_t{e.units}; }

// A copy packed empty: a section of its header alone.
constexpr TAreaSizes kEmptyCopy{AlignUp4(kSectionHeaderSize), 0, 0, 1, 0, 0};

void Add(TAreaSizes& to, const TAreaSizes& more) {
  to.directories += more.directories;
  to.fileLists += more.fileLists;
  to.data += more.data;
  to.dirCount += more.dirCount;
  to.fileCount += more.fileCount;
  to.fileBytes += more.fileBytes;
}

uint64_t Total(const TAreaSizes& s) { return s.directories + s.fileLists + s.data; }

// What a directory takes itself, without its subdirectories.
TAreaSizes OwnSizes(const TTree& tree, uint32_t dir) {
  TAreaSizes s{AlignUp4(SectionLength(tree, dir)), FileListSize(tree, dir), 0, 1, 0, 0};
  for (const TEntry& e : Files(tree, dir)) {
    s.data += AlignUp4(e.size);
    ++s.fileCount;
    s.fileBytes += e.size;
  }
  return s;
}

// A directory being measured, depth first.
struct TFrame {
  uint32_t dir;
  uint32_t next;  // the next of its subdirectories
  TAreaSizes sizes;
  bool onLoop;    // it leads back to a directory above it: its copies differ
};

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

void StartPath(TPackPath* path, const TTree& tree) {
  path->dirs.clear();
  path->depth.assign(tree.dirs.size(), 0);
}

void PushPath(TPackPath* path, uint32_t dir) {
  path->dirs.push_back(dir);
  path->depth[dir] = static_cast<uint32_t>(path->dirs.size());
}

void PopPath(TPackPath* path) {
  path->depth[path->dirs.back()] = 0;
  path->dirs.pop_back();
}

void StartMeasure(TMeasure* m, const TTree& tree, uint64_t limit) {
  m->tree = &tree;
  m->subtree.assign(tree.dirs.size(), TAreaSizes{});
  m->known.assign(tree.dirs.size(), false);
  m->limit = limit;
  m->over = false;
}

TAreaSizes MeasureCopy(TMeasure* m, TPackPath* path, uint32_t dir) {
  if (m->known[dir]) return m->subtree[dir];
  const TTree& tree = *m->tree;
  const size_t base = path->dirs.size();  // frames[i] is path->dirs[base + i]
  std::vector<TFrame> frames;
  uint64_t counted = 0;  // bytes added so far, to stop once past the limit
  auto enter = [&](uint32_t d) {
    PushPath(path, d);
    frames.push_back({d, 0, OwnSizes(tree, d), false});
    counted += Total(frames.back().sizes);
  };
  enter(dir);
  for (;;) {
    TFrame& f = frames.back();
    if (f.next == Subdirs(tree, f.dir).size() || counted > m->limit) {
      const TFrame done = f;
      frames.pop_back();
      PopPath(path);
      // A copy that leads back above itself differs with the path it is
      // reached by; every other one is the same everywhere.
      if (!done.onLoop && counted <= m->limit) {
        m->subtree[done.dir] = done.sizes;
        m->known[done.dir] = true;
      }
      if (frames.empty()) {
        if (counted > m->limit) m->over = true;
        return done.sizes;
      }
      Add(frames.back().sizes, done.sizes);
      continue;
    }
    const uint32_t sub = Subdirs(tree, f.dir)[f.next++].dir;
    if (OnPath(*path, sub)) {
      // A loop back to the directory `sub`: every directory from it down to
      // this one leads back to it, unless it is this one itself.
      const size_t at = path->depth[sub] - 1;
      if (at + 1 < path->dirs.size()) {
        for (size_t i = at < base ? 0 : at - base; i < frames.size(); ++i) frames[i].onLoop = true;
      }
      Add(f.sizes, kEmptyCopy);
      counted += Total(kEmptyCopy);
    } else if (m->known[sub]) {
      Add(f.sizes, m->subtree[sub]);
      counted += Total(m->subtree[sub]);
    } else {
      enter(sub);
    }
  }
}

TAreaSizes MeasureTree(const TTree& tree, uint64_t limit, bool* over) {
  TMeasure m;
  StartMeasure(&m, tree, limit);
  TPackPath path;
  StartPath(&path, tree);
  TAreaSizes sizes = MeasureCopy(&m, &path, 0);
  *over = m.over;
  return sizes;
}

TImageSize SizeOfImage(const TAreaSizes& sizes, uint64_t end, uint64_t limit) {
  TImageSize size;
  size.files = sizes.fileCount;
  size.directories = sizes.dirCount;
  size.fileBytes = sizes.fileBytes;
  size.imageBytes = kImageHeaderSize + kVolumeHeaderSize + sizes.directories + sizes.fileLists + sizes.data;
  size.end = end;
  size.limit = limit;
  return size;
}
