#include "pack/tree.h"

#include <algorithm>
#include <unordered_map>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "image/upcase.h"
#include "pack/measure.h"
#include "platform/dir_stack.h"

namespace {

struct TListed {
  std::u16string units;
  TDirEntry entry;
};

// A directory whose subdirectories are being listed, depth first.
struct TFrame {
  uint32_t dir;        // index in TTree::dirs
  uint32_t next;       // the next of its subdirectories to look at
  size_t pathLength;   // its path is the first pathLength bytes of TScan::path
};

struct TScan {
  TReport& report;
  TTree* tree;
  const TFileId* skip;
  TDirStack dirs;
  std::string path;
  size_t rootLength;  // the root's part of `path`
  std::unordered_map<TFileId, uint32_t, TFileIdHash> known;  // every directory met, by identity
  bool withinLimits = true;
};

// The index of the directory `id`, added (not listed yet) when it is new.
uint32_t DirIndex(TScan& s, const TFileId& id) {
  auto [at, added] = s.known.try_emplace(id, static_cast<uint32_t>(s.tree->dirs.size()));
  if (added) {
    s.tree->dirs.emplace_back();
    s.tree->dirs.back().id = id;
  }
  return at->second;
}

// Names packed as they are but that an unpack on Windows refuses, and the
// files Windows Explorer leaves in folders, which a phone has no use for:
// named with their path inside the image, the same on every system.
void WarnAboutName(TScan& s, const std::string& name) {
  const bool explorer = IsExplorerFile(name);
  if (!explorer && IsSafeWindowsName(name)) return;
  std::string path = s.path.substr(s.rootLength) + name;
  std::replace(path.begin(), path.end(), kPathSeparator, '/');
  if (explorer) {
    Record(s.report, TMsg::kExplorerFile, {.path = path});
  } else {
    Record(s.report, TMsg::kNameWarned, {.path = path, .text = kNameNotForWindows});
  }
}

// Lists the innermost directory of the stack (its path is s.path) into
// tree.dirs[dirIndex].
bool ListInto(TScan& s, uint32_t dirIndex) {
  s.tree->dirs[dirIndex].listed = true;
  std::vector<TDirEntry> listing;
  if (TopDir(s.dirs) == kNoDir || !ListDirectory(TopDir(s.dirs), &listing)) {
    Record(s.report, TMsg::kCannotReadDirectory, {.path = s.path});
    return false;
  }
  std::vector<TListed> kept;
  for (TDirEntry& e : listing) {
    if (e.name[0] == '.') continue;
    if (s.skip != nullptr && e.kind == TKind::kFile && e.id == *s.skip) continue;
    TListed item;
    if (!Utf8ToUtf16(e.name, &item.units)) {
      Record(s.report, TMsg::kNameSkipped, {.path = s.path, .name = e.name, .text = kNameNotUtf8});
      continue;
    }
    if (e.kind == TKind::kLink) {
      Record(s.report, TMsg::kLinkToNothing, {.path = s.path, .name = e.name});
      continue;
    }
    if (e.kind == TKind::kUnreadable) {
      Record(s.report, TMsg::kCannotReadSkipped, {.path = s.path, .name = e.name});
      continue;
    }
    if (e.kind != TKind::kFile && e.kind != TKind::kDirectory) {
      Record(s.report, TMsg::kNotFileOrDirectory, {.path = s.path, .name = e.name});
      continue;
    }
    if (item.units.size() > kMaxNameUnits) {
      Record(s.report, TMsg::kNameRefused, {.path = s.path, .name = e.name, .text = kNameTooLong});
      s.withinLimits = false;
    }
    if (e.kind == TKind::kFile && e.size > UINT32_MAX) {
      Record(s.report, TMsg::kFileOver4GiB, {.path = s.path, .name = e.name});
      s.withinLimits = false;
    }
    item.entry = std::move(e);
    kept.push_back(std::move(item));
  }
  std::sort(kept.begin(), kept.end(), [](const TListed& a, const TListed& b) {
    return CompareNames(a.units, b.units) < 0;
  });
  for (const TListed& item : kept) WarnAboutName(s, item.entry.name);

  // Files first, then subdirectories, each kind in packing order.
  TTree& tree = *s.tree;
  for (bool dirs : {false, true}) {
    const uint32_t first = static_cast<uint32_t>(tree.entries.size());
    for (const TListed& item : kept) {
      if ((item.entry.kind == TKind::kDirectory) != dirs) continue;
      TEntry e;
      e.nameOffset = static_cast<uint32_t>(tree.names.size());
      e.nameBytes = static_cast<uint32_t>(item.entry.name.size());
      e.units = static_cast<uint32_t>(item.units.size());
      if (dirs) {
        e.dir = DirIndex(s, item.entry.id);
      } else {
        e.size = item.entry.size;
      }
      tree.names += item.entry.name;
      tree.entries.push_back(e);
    }
    TDir& d = tree.dirs[dirIndex];
    (dirs ? d.firstSubdir : d.firstFile) = first;
    (dirs ? d.subdirs : d.files) = static_cast<uint32_t>(tree.entries.size()) - first;
  }
  if (SectionLength(tree, dirIndex) > kMaxSectionLength) {
    Record(s.report, TMsg::kSectionOver65535, {.path = s.path});
    s.withinLimits = false;
  }
  return true;
}

// Enters the subdirectory `e` of the innermost frame when it has not been
// listed yet: lists it and pushes its frame. One that cannot be read stays
// empty, with an error line.
void Enter(TScan& s, std::vector<TFrame>& stack, const TEntry& e) {
  TTree& tree = *s.tree;
  if (tree.dirs[e.dir].listed) return;  // listed where it was met first
  s.path += EntryName(tree, e);
  s.path += kPathSeparator;
  PushDir(&s.dirs, EntryName(tree, e));
  if (TopDir(s.dirs) != kNoDir && !(TopDirId(&s.dirs) == tree.dirs[e.dir].id)) {
    // Swapped for another directory since its parent was listed.
    tree.dirs[e.dir].listed = true;
    Record(s.report, TMsg::kCannotReadDirectory, {.path = s.path});
  } else if (ListInto(s, e.dir)) {
    stack.push_back({e.dir, 0, s.path.size()});
    return;
  }
  PopDir(&s.dirs);
}

}  // namespace

bool ScanTree(TReport& report, const std::string& dirPath, const TFileId* skip, TTree* tree) {
  *tree = TTree{};
  TScan s{report, tree, skip, {}, dirPath, dirPath.size(), {}, true};
  OpenDirStack(&s.dirs, dirPath, true);
  TFileId rootId;
  if (TopDir(s.dirs) != kNoDir) rootId = TopDirId(&s.dirs);
  DirIndex(s, rootId);
  if (!ListInto(s, 0)) {
    CloseDirStack(&s.dirs);
    return false;
  }
  std::vector<TFrame> stack = {{0, 0, s.path.size()}};
  while (!stack.empty()) {
    TFrame& frame = stack.back();
    s.path.resize(frame.pathLength);
    const TDir& d = tree->dirs[frame.dir];
    if (frame.next == d.subdirs) {
      stack.pop_back();
      if (!stack.empty() && !PopDir(&s.dirs)) {
        s.path.resize(stack.back().pathLength);
        Record(s.report, TMsg::kDirectoryChangedPacking, {.path = s.path});
      }
      continue;
    }
    const TEntry e = tree->entries[d.firstSubdir + frame.next++];  // a copy: Enter appends
    Enter(s, stack, e);
  }
  CloseDirStack(&s.dirs);
  return s.withinLimits;
}
