#include "tree/tree.h"

#include <algorithm>
#include <unordered_map>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "image/upcase.h"
#include "platform/dir_stack.h"
#include "tree/walk.h"

namespace {

struct TListed {
  std::u16string units;
  TDirEntry entry;
};

struct TScan {
  TReport& report;
  TTree* tree;
  const TFileId* skip;
  TDirStack dirs;
  TWalk walk;
  size_t rootLength;  // the root's part of `path`
  std::unordered_map<TFileId, uint32_t, TFileIdHash> known;  // every directory met, by identity
  bool withinLimits = true;
  std::string& path = walk.path;  // of the directory being listed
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
      e.nameOffset = tree.names.size();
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

// Lists the subdirectory of the walk's step when it has not been listed
// yet, and enters it. One that cannot be read stays empty, with an error
// line.
void Enter(TScan& s, const TWalkStep& step) {
  TTree& tree = *s.tree;
  if (tree.dirs[step.dir].listed) return;  // listed where it was met first
  PushDir(&s.dirs, EntryName(tree, tree.entries[step.entry]));
  if (TopDir(s.dirs) != kNoDir && !(TopDirId(&s.dirs) == tree.dirs[step.dir].id)) {
    // Swapped for another directory since its parent was listed.
    tree.dirs[step.dir].listed = true;
    Record(s.report, TMsg::kCannotReadDirectory, {.path = s.path});
  } else if (ListInto(s, step.dir)) {
    EnterStep(&s.walk, step);
    return;
  }
  PopDir(&s.dirs);
}

}  // namespace

bool ScanTree(TReport& report, const std::string& dirPath, const TFileId* skip, TTree* tree) {
  *tree = TTree{};
  TScan s{report, tree, skip, {}, {}, dirPath.size(), {}, true};
  OpenDirStack(&s.dirs, dirPath, true);
  TFileId rootId;
  if (TopDir(s.dirs) != kNoDir) rootId = TopDirId(&s.dirs);
  DirIndex(s, rootId);
  StartWalk(&s.walk, *tree, dirPath, kPathSeparator);
  if (!ListInto(s, 0)) {
    CloseDirStack(&s.dirs);
    return false;
  }
  for (TWalkStep step; NextStep(&s.walk, &step);) {
    if (step.kind == TWalkStep::kLeave) {
      if (!s.walk.frames.empty() && !PopDir(&s.dirs)) {
        s.path.resize(s.walk.frames.back().pathLength);
        Record(s.report, TMsg::kDirectoryChangedPacking, {.path = s.path});
      }
      continue;
    }
    Enter(s, step);
  }
  CloseDirStack(&s.dirs);
  return s.withinLimits;
}

uint64_t SectionLength(const TTree& tree, uint32_t dir) {
  uint64_t end = kSectionHeaderSize;
  for (const TEntry& e : Subdirs(tree, dir)) end = AlignUp4(end) + EntryLength(e.units);
  return end;
}

uint64_t FileListSize(const TTree& tree, uint32_t dir) {
  uint64_t size = 0;
  for (const TEntry& e : Files(tree, dir)) size = AlignUp4(size + EntryLength(e.units));
  return size;
}
