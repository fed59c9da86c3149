#include "pack/measure.h"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "image/image.h"
#include "tree/walk.h"

namespace {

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

// The strongly connected components of the directory graph (an edge for
// every subdirectory entry): comp[d] names the component of directory d.
// A directory on no loop is alone in its own.
std::vector<uint32_t> Components(const TTree& tree) {
  const uint32_t n = static_cast<uint32_t>(tree.dirs.size());
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> index(n, kUnseen), low(n, 0), comp(n, kUnseen);
  std::vector<uint32_t> stack;
  struct TVisit {
    uint32_t dir, next;
  };
  std::vector<TVisit> visits;
  uint32_t counter = 0, comps = 0;
  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    index[root] = low[root] = counter++;
    stack.push_back(root);
    visits.push_back({root, 0});
    while (!visits.empty()) {
      TVisit& v = visits.back();
      const std::span<const TEntry> subs = Subdirs(tree, v.dir);
      if (v.next < subs.size()) {
        const uint32_t w = subs[v.next++].dir;
        if (index[w] == kUnseen) {
          index[w] = low[w] = counter++;
          stack.push_back(w);
          visits.push_back({w, 0});
        } else if (comp[w] == kUnseen) {
          low[v.dir] = std::min(low[v.dir], index[w]);
        }
        continue;
      }
      const uint32_t d = v.dir;
      visits.pop_back();
      if (!visits.empty()) low[visits.back().dir] = std::min(low[visits.back().dir], low[d]);
      if (low[d] == index[d]) {
        uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          comp[w] = comps;
        } while (w != d);
        ++comps;
      }
    }
  }
  return comp;
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The directories of a copy's own component that are on the path above
// it, as two independent 64-bit sums (0 for none). A copy of a directory
// is packed the same wherever these are the same: a link inside it can
// only lead back to a directory of its own component.
struct TAbove {
  uint64_t a = 0, b = 0;
  bool operator==(const TAbove&) const = default;
};

struct TCopyKey {
  uint32_t dir;
  TAbove above;
  bool operator==(const TCopyKey&) const = default;
};

struct TCopyKeyHash {
  size_t operator()(const TCopyKey& k) const {
    return static_cast<size_t>(Mix(k.dir ^ k.above.a) ^ k.above.b);
  }
};

// A copy of a directory being measured, depth first.
struct TMeasured {
  uint32_t dir;
  TAbove above;  // its component's directories above it
  TAreaSizes sizes;
};

}  // namespace

TAreaSizes MeasureTree(const TTree& tree, uint64_t limit, bool* over, uint64_t* copies) {
  const std::vector<uint32_t> comp = Components(tree);
  // Sizes of copies measured, by directory and what is above them:
  // directories with nothing of their component above them are the same
  // everywhere and kept by index.
  std::vector<TAreaSizes> alone(tree.dirs.size());
  std::vector<bool> aloneKnown(tree.dirs.size(), false);
  std::unordered_map<TCopyKey, TAreaSizes, TCopyKeyHash> onLoop;
  TWalk walk;
  StartWalk(&walk, tree, {}, '/');
  std::vector<TMeasured> frames = {{0, {}, OwnSizes(tree, 0)}};
  uint64_t counted = Total(frames.back().sizes);  // bytes added so far, to stop once past the limit
  uint64_t entered = 1;
  TAreaSizes result;
  for (TWalkStep step; counted <= limit && NextStep(&walk, &step);) {
    TMeasured& f = frames.back();
    if (step.kind == TWalkStep::kLeave) {
      if (f.above == TAbove{}) {
        alone[f.dir] = f.sizes;
        aloneKnown[f.dir] = true;
      } else {
        onLoop[{f.dir, f.above}] = f.sizes;
      }
      const TAreaSizes done = f.sizes;
      frames.pop_back();
      Add(frames.empty() ? result : frames.back().sizes, done);
      continue;
    }
    if (step.kind == TWalkStep::kLoop) {  // that copy is packed empty
      Add(f.sizes, kEmptyCopy);
      counted += Total(kEmptyCopy);
      continue;
    }
    const uint32_t sub = step.dir;
    TAbove above;
    if (comp[sub] == comp[f.dir]) {
      above = f.above;
      above.a ^= Mix(f.dir);
      above.b ^= Mix(f.dir ^ 0x5DEECE66Du) * 3;
    }
    const TAreaSizes* known = nullptr;
    if (above == TAbove{}) {
      if (aloneKnown[sub]) known = &alone[sub];
    } else if (auto at = onLoop.find({sub, above}); at != onLoop.end()) {
      known = &at->second;
    }
    if (known != nullptr) {
      Add(f.sizes, *known);
      counted += Total(*known);
    } else {
      EnterStep(&walk, step);
      frames.push_back({sub, above, OwnSizes(tree, sub)});
      counted += Total(frames.back().sizes);
      ++entered;
    }
  }
  *over = counted > limit;
  if (*over) result = frames.front().sizes;  // as far as it was measured
  if (copies != nullptr) *copies = entered;
  return result;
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
