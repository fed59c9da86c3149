#include "pack/tree.h"

#include <algorithm>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "pack/measure.h"
#include "pack/upcase.h"

namespace {

struct TScan {
  TTree* tree;
  const TFileId* skip;
  std::vector<TFileId> onPath;  // directories being listed, root first
  bool withinLimits = true;
};

struct TListed {
  std::u16string units;
  TDirEntry entry;
};

// Lists `path` into tree.dirs[dirIndex], then each of its subdirectories.
// The depth is bounded by the host's longest path.
bool ScanDirectory(TScan& s, uint32_t dirIndex, const std::string& path) {
  std::vector<TDirEntry> listing;
  if (!ListDirectory(path, &listing)) {
    PrintError("; error: cannot read directory [" + path + "]");
    return false;
  }
  std::vector<TListed> kept;
  for (TDirEntry& e : listing) {
    if (e.name[0] == '.') continue;
    const std::string full = path + e.name;
    if (s.skip != nullptr && e.kind == TEntryKind::kFile && e.id == *s.skip) continue;
    TListed item;
    if (!Utf8ToUtf16(e.name, &item.units)) {
      PrintError("; error: name is not UTF-8, skipped [" + full + "]");
      continue;
    }
    if (e.kind == TEntryKind::kBroken) {
      PrintError("; error: cannot read, skipped [" + full + "]");
      continue;
    }
    if (e.kind == TEntryKind::kOther) {
      PrintError("; error: not a file or directory, skipped [" + full + "]");
      continue;
    }
    if (item.units.size() > kMaxNameUnits) {
      PrintError("; error: name longer than 255 UTF-16 units [" + full + "]");
      s.withinLimits = false;
    }
    if (e.kind == TEntryKind::kFile && e.size > UINT32_MAX) {
      PrintError("; error: file of 4 GiB or more [" + full + "]");
      s.withinLimits = false;
    }
    item.entry = std::move(e);
    kept.push_back(std::move(item));
  }
  std::sort(kept.begin(), kept.end(), [](const TListed& a, const TListed& b) {
    return CompareNames(a.units, b.units) < 0;
  });

  TTree& tree = *s.tree;
  tree.dirs[dirIndex].first = static_cast<uint32_t>(tree.entries.size());
  tree.dirs[dirIndex].count = static_cast<uint32_t>(kept.size());
  for (const TListed& item : kept) {
    TEntry e;
    e.nameOffset = static_cast<uint32_t>(tree.names.size());
    e.nameBytes = static_cast<uint32_t>(item.entry.name.size());
    e.units = static_cast<uint32_t>(item.units.size());
    e.isDir = item.entry.kind == TEntryKind::kDirectory;
    e.size = item.entry.size;
    if (e.isDir) {
      e.size = tree.dirs.size();
      tree.dirs.emplace_back();
    }
    tree.names += item.entry.name;
    tree.entries.push_back(e);
  }
  if (SectionLength(tree, dirIndex) > kMaxSectionLength) {
    PrintError("; error: directory section over 65535 bytes [" + path + "]");
    s.withinLimits = false;
  }

  const uint32_t first = tree.dirs[dirIndex].first;
  for (size_t k = 0; k < kept.size(); ++k) {
    const TEntry e = tree.entries[first + k];  // a copy: the walk below appends
    if (!e.isDir) continue;
    const std::string sub = path + kept[k].entry.name + "/";
    if (std::find(s.onPath.begin(), s.onPath.end(), kept[k].entry.id) != s.onPath.end()) {
      PrintError("; error: directory loop, packed empty [" + sub + "]");
      continue;
    }
    s.onPath.push_back(kept[k].entry.id);
    ScanDirectory(s, static_cast<uint32_t>(e.size), sub);  // a failure leaves it empty
    s.onPath.pop_back();
  }
  return true;
}

}  // namespace

bool ScanTree(const std::string& dirPath, const TFileId* skip, TTree* tree) {
  *tree = TTree{};
  tree->dirs.emplace_back();
  TScan s{tree, skip, {}, true};
  TFileId rootId;
  if (PathIdOf(dirPath, &rootId)) s.onPath.push_back(rootId);
  if (!ScanDirectory(s, 0, dirPath)) return false;
  return s.withinLimits;
}
