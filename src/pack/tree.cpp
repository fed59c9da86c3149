#include "pack/tree.h"

#include <algorithm>
#include <unordered_set>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "pack/measure.h"
#include "image/upcase.h"
#include "platform/dir_stack.h"

namespace {

struct TListed {
  std::u16string units;
  TDirEntry entry;
};

// A directory whose subdirectories are being listed, depth first.
struct TFrame {
  uint32_t dir;        // index in TTree::dirs
  uint32_t next;       // the next of its subdirectories to enter
  size_t pathLength;   // its path is the first pathLength bytes of TScan::path
};

struct TScan {
  TTree* tree;
  const TFileId* skip;
  TDirStack dirs;
  std::string path;
  std::unordered_set<TFileId, TFileIdHash> onPath;  // being listed, root first
  std::unordered_set<TFileId, TFileIdHash> listed;  // every directory listed so far
  bool withinLimits = true;
};

// Lists the innermost directory of the stack (its path is s.path) into
// tree.dirs[dirIndex].
bool ListInto(TScan& s, uint32_t dirIndex) {
  std::vector<TDirEntry> listing;
  if (TopDir(s.dirs) == kNoDir || !ListDirectory(TopDir(s.dirs), &listing)) {
    PrintError("; error: cannot read directory [" + s.path + "]");
    return false;
  }
  std::vector<TListed> kept;
  for (TDirEntry& e : listing) {
    if (e.name[0] == '.') continue;
    if (s.skip != nullptr && e.kind == TKind::kFile && e.id == *s.skip) continue;
    TListed item;
    if (!Utf8ToUtf16(e.name, &item.units)) {
      PrintError("; error: name is not UTF-8, skipped [" + s.path + e.name + "]");
      continue;
    }
    if (e.kind == TKind::kUnreadable) {
      PrintError("; error: cannot read, skipped [" + s.path + e.name + "]");
      continue;
    }
    if (e.kind != TKind::kFile && e.kind != TKind::kDirectory) {
      PrintError("; error: not a file or directory, skipped [" + s.path + e.name + "]");
      continue;
    }
    if (item.units.size() > kMaxNameUnits) {
      PrintError("; error: name longer than 255 UTF-16 units [" + s.path + e.name + "]");
      s.withinLimits = false;
    }
    if (e.kind == TKind::kFile && e.size > UINT32_MAX) {
      PrintError("; error: file of 4 GiB or more [" + s.path + e.name + "]");
      s.withinLimits = false;
    }
    item.entry = std::move(e);
    kept.push_back(std::move(item));
  }
  std::sort(kept.begin(), kept.end(), [](const TListed& a, const TListed& b) {
    return CompareNames(a.units, b.units) < 0;
  });

  TTree& tree = *s.tree;
  // Files first, then subdirectories, each kind in packing order.
  for (bool dirs : {false, true}) {
    TDir& d = tree.dirs[dirIndex];
    (dirs ? d.firstSubdir : d.firstFile) = static_cast<uint32_t>(tree.entries.size());
    for (const TListed& item : kept) {
      if ((item.entry.kind == TKind::kDirectory) != dirs) continue;
      TEntry e;
      e.nameOffset = static_cast<uint32_t>(tree.names.size());
      e.nameBytes = static_cast<uint32_t>(item.entry.name.size());
      e.units = static_cast<uint32_t>(item.units.size());
      if (dirs) {
        e.dir = static_cast<uint32_t>(tree.dirs.size());
        tree.dirs.emplace_back();
        tree.dirs.back().id = item.entry.id;
      } else {
        e.size = item.entry.size;
      }
      tree.names += item.entry.name;
      tree.entries.push_back(e);
    }
    TDir& after = tree.dirs[dirIndex];
    (dirs ? after.subdirs : after.files) =
        static_cast<uint32_t>(tree.entries.size()) - (dirs ? after.firstSubdir : after.firstFile);
  }
  if (SectionLength(tree, dirIndex) > kMaxSectionLength) {
    PrintError("; error: directory section over 65535 bytes [" + s.path + "]");
    s.withinLimits = false;
  }
  return true;
}

// Enters the subdirectory `e` of the innermost frame: lists it and pushes
// its frame, or leaves it empty with an error line.
void Enter(TScan& s, std::vector<TFrame>& stack, const TEntry& e) {
  TTree& tree = *s.tree;
  const uint32_t sub = e.dir;
  const TFileId id = tree.dirs[sub].id;
  s.path += EntryName(tree, e);
  s.path += kPathSeparator;
  if (s.onPath.count(id) != 0) {
    PrintError("; error: directory loop, packed empty [" + s.path + "]");
    return;
  }
  if (!s.listed.insert(id).second) {
    PrintError("; error: directory already packed, packed empty [" + s.path + "]");
    return;
  }
  PushDir(&s.dirs, EntryName(tree, e));
  if (TopDir(s.dirs) != kNoDir && !(TopDirId(&s.dirs) == id)) {
    // Swapped for another directory since its parent was listed.
    PrintError("; error: cannot read directory [" + s.path + "]");
  } else if (ListInto(s, sub)) {
    s.onPath.insert(id);
    stack.push_back({sub, 0, s.path.size()});
    return;
  }
  PopDir(&s.dirs);
}

}  // namespace

bool ScanTree(const std::string& dirPath, const TFileId* skip, TTree* tree) {
  *tree = TTree{};
  tree->dirs.emplace_back();
  TScan s{tree, skip, {}, dirPath, {}, {}, true};
  OpenDirStack(&s.dirs, dirPath, true);
  if (TopDir(s.dirs) != kNoDir) tree->dirs[0].id = TopDirId(&s.dirs);
  if (!ListInto(s, 0)) {
    CloseDirStack(&s.dirs);
    return false;
  }
  s.onPath.insert(tree->dirs[0].id);
  s.listed.insert(tree->dirs[0].id);
  std::vector<TFrame> stack = {{0, 0, s.path.size()}};
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    s.path.resize(frame.pathLength);
    const TDir& d = tree->dirs[frame.dir];
    if (frame.next == d.subdirs) {
      s.onPath.erase(d.id);
      stack.pop_back();
      if (!stack.empty() && !PopDir(&s.dirs)) {
        s.path.resize(stack.back().pathLength);
        PrintError("; error: directory changed while packing [" + s.path + "]");
      }
      continue;
    }
    const TEntry e = tree->entries[d.firstSubdir + frame.next++];  // a copy: Enter appends
    Enter(s, stack, e);
  }
  CloseDirStack(&s.dirs);
  return s.withinLimits;
}
