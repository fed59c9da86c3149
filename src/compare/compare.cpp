#include "compare/compare.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "args/args.h"
#include "image/image.h"
#include "image/upcase.h"
#include "pack/measure.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"
#include "scan/scan.h"
#include "tree/tree.h"
#include "tree/walk.h"
#include "unpack/reader.h"

namespace {

// Contents are read in pieces of at most this size, each side once.
constexpr size_t kWindowSize = 256 * 1024;

// One side of the comparison: a tree on the host or an image, listed
// without its contents, each in the form a pack lists a tree.
struct TSide {
  bool isTree = false;
  std::string path;  // the tree's root (ending in a separator) or the image file
  TTree tree;        // the listing, each directory's entries in the writer's order
  TImageSize packed;  // the size lines' figures for it as an image at offset 0
  // An image's: where each file's contents lie, by its entry in `tree`.
  struct TContents {
    uint64_t dataPos = 0;  // the file position of its contents ...
    uint64_t have = 0;     // ... of which the image holds this many bytes
  };
  std::vector<TContents> contents;
};

// A file or directory of one side, as the lines tell of it.
struct TItem {
  std::string name;      // as the host has it (UTF-8)
  uint64_t size = 0;     // a file's length
  uint64_t dataPos = 0;  // in an image: the file position of its contents ...
  uint64_t have = 0;     // ... of which the image holds this many bytes
};

TItem Item(const TSide& side, const TEntry& e) {
  TItem item;
  item.name = EntryName(side.tree, e);
  item.size = e.size;
  if (!side.contents.empty()) {
    const TSide::TContents& at = side.contents[static_cast<size_t>(&e - side.tree.entries.data())];
    item.dataPos = at.dataPos;
    item.have = at.have;
  }
  return item;
}

// The tree as a pack lists it, leaving out the image `skip` when it lies
// inside. False, after the error lines, when it cannot be listed whole.
bool ListSourceTree(TReport& report, const std::string& dirPath, const TFileId* skip, TSide* side) {
  if (!ScanTree(report, dirPath, skip, &side->tree)) return false;
  bool over = false;
  const TAreaSizes sizes = MeasureTree(side->tree, UINT32_MAX - kVolumeHeaderSize, &over);
  if (over) {
    Record(report, TMsg::kBodyOver4GiB, {.path = dirPath});
    return false;
  }
  side->packed = SizeOfImage(sizes, 0, 0);
  side->packed.end = side->packed.imageBytes;
  side->isTree = true;
  side->path = dirPath;
  return true;
}

// An image's file or directory as its walk meets it.
struct TImageItem {
  std::u16string units;  // the name, for the writer's order
  std::string name;
  uint64_t size = 0;
  TSide::TContents contents;
  uint32_t dir = 0;  // a subdirectory's index among the image's directories
};

// An image's directory; the first one listed is the root.
struct TImageDir {
  std::vector<TImageItem> files, subdirs;
};

bool NameOrder(const TImageItem& a, const TImageItem& b) { return CompareNames(a.units, b.units) < 0; }

// Lists an image through the walk every reading mode shares; the walk's
// problems are printed as they come. The layout lines are not.
class TImageLister : public TImageVisitor {
 public:
  TImageLister(TReport& report, std::vector<TImageDir>* dirs) : report_(report), dirs_(dirs) {}

  bool PrintsLayout() const override { return false; }

  bool Start(const TImageStart& start) override {
    start_ = start;
    dirs_->emplace_back();
    open_.push_back(0);
    return true;
  }

  void Problem(TMsg id, const TFacts& facts) override { Record(report_, id, facts); }

  void Section(const std::string&, uint64_t, const TSectionHeader&) override {}

  uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    if (!entry.safe) return 0;
    // What an unpack would copy: the image may end before the contents do.
    const uint64_t got = CopyableBytes(start_, dataPos, want);
    if (const TMsg cut = ShortContents(entry.header.size, want, got); cut != TMsg::kCount)
      Record(report_, cut, {.path = path, .name = entry.name, .n = {got}});
    if (got > entry.inImage) Record(report_, TMsg::kPastImageEnd, {.path = path, .name = entry.name});
    TImageItem item;
    item.name = entry.name;
    Utf8ToUtf16(item.name, &item.units);
    item.size = entry.header.size;
    item.contents = {dataPos, got};
    (*dirs_)[open_.back()].files.push_back(std::move(item));
    return got;
  }

  void Directory(const std::string&, const TEntryAt& entry) override {
    TImageItem item;
    item.name = entry.name;
    Utf8ToUtf16(item.name, &item.units);
    const uint32_t dir = static_cast<uint32_t>(dirs_->size());
    item.dir = dir;
    (*dirs_)[open_.back()].subdirs.push_back(std::move(item));
    dirs_->emplace_back();
    open_.push_back(dir);
  }

  void LeaveDirectory() override { open_.pop_back(); }

 private:
  TReport& report_;
  std::vector<TImageDir>* dirs_;
  TImageStart start_{};
  std::vector<uint32_t> open_;  // the directories being walked, root first
};

// Puts each list of the image's directories in the writer's order. Of two
// entries with one name, the later is kept, as an unpack keeps it.
void SortImageListing(std::vector<TImageDir>* dirs) {
  for (TImageDir& dir : *dirs) {
    for (std::vector<TImageItem>* items : {&dir.files, &dir.subdirs}) {
      // An image of this tool's writer is in order already, without twins.
      bool ordered = true;
      for (size_t i = 1; i < items->size() && ordered; ++i)
        ordered = CompareNames((*items)[i - 1].units, (*items)[i].units) < 0;
      if (ordered) continue;
      std::stable_sort(items->begin(), items->end(), NameOrder);
      auto kept = items->begin();
      for (auto it = items->begin(); it != items->end(); ++it) {
        if (std::next(it) != items->end() && CompareNames(it->units, std::next(it)->units) == 0) continue;
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
      items->erase(kept, items->end());
    }
  }
}

// Lists the image at `startOffset` in `imagePath`. False when it could not
// be walked at all.
bool ListImageSide(TReport& report, const std::string& imagePath, uint32_t startOffset, TSide* side) {
  side->path = imagePath;
  std::vector<TImageDir> dirs;
  TImageLister lister(report, &dirs);
  if (!WalkImage(report, imagePath, startOffset, lister)) return false;
  SortImageListing(&dirs);
  // Laid out as a listed tree: each directory's files, then its subdirectories.
  TTree& tree = side->tree;
  tree.dirs.resize(dirs.size());
  for (uint32_t d = 0; d < dirs.size(); ++d) {
    for (bool subdirs : {false, true}) {
      const uint32_t first = static_cast<uint32_t>(tree.entries.size());
      for (const TImageItem& item : subdirs ? dirs[d].subdirs : dirs[d].files) {
        tree.entries.push_back({tree.names.size(), static_cast<uint32_t>(item.name.size()),
                                static_cast<uint32_t>(item.units.size()), item.size, item.dir});
        tree.names += item.name;
        side->contents.push_back(item.contents);
      }
      TDir& dir = tree.dirs[d];
      (subdirs ? dir.firstSubdir : dir.firstFile) = first;
      (subdirs ? dir.subdirs : dir.files) = static_cast<uint32_t>(tree.entries.size()) - first;
    }
  }
  return true;
}

// Where the image in the file `path` starts: at 0 when an image header is
// there, else where the one image a search finds starts. False, with an
// error line and the hints, when there is none or more than one.
bool FindSourceImage(TReport& report, const std::string& path, uint32_t* startOffset) {
  THandle file = OpenForRead(path);
  if (file == kNoHandle) {
    Record(report, TMsg::kCannotOpenImage, {.path = path});
    return false;
  }
  bool found = ImageAt(file, 0, TImageProbe::kSignature);
  *startOffset = 0;
  if (!found) {
    uint32_t count = 0;
    uint64_t failedAt = 0;
    const bool read = FindImages(file, kScanEnd, kScanPiece, [&](uint32_t at) {
      if (count++ == 0) *startOffset = at;
    }, &failedAt);
    found = read && count == 1;
    if (!found) {
      Record(report, TMsg::kHeaderNotFound, {.path = path});
      PrintImageHints(report, file);
    }
  }
  CloseFile(file);
  return found;
}

// Contents served from a window of a file, refilled only where it does
// not reach: read in order, every byte is read once.
struct TWindow {
  THandle file = kNoHandle;
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
  size_t length = 0;
};

// Up to `n` bytes at `pos` (`*got` of them; 0 at the end of the file), or
// nullptr on a read error. Reads `ahead` bytes when it must read at all.
const uint8_t* Take(TWindow& w, uint64_t pos, uint64_t n, size_t ahead, size_t* got) {
  if (pos < w.pos || pos >= w.pos + w.length) {
    w.bytes.resize(kWindowSize);
    const int64_t read = ReadAt(w.file, pos, w.bytes.data(), std::min(ahead, kWindowSize));
    if (read < 0) {
      w.length = 0;
      return nullptr;
    }
    w.pos = pos;
    w.length = static_cast<size_t>(read);
  }
  const size_t at = static_cast<size_t>(pos - w.pos);
  *got = static_cast<size_t>(std::min<uint64_t>(n, w.length - at));
  return w.bytes.data() + at;
}

struct TCompare {
  TReport& report;
  TSide& a;  // what would be packed
  TSide& b;  // the image it would change
  TWindow windows[2];  // contents of each side; a tree's files pass through the first
  TDirStack treeDirs;  // a tree's directories, the one being compared innermost
  std::string path;    // of the directory being compared, inside the image ("" for the root)
  uint64_t differences = 0;
  std::u16string unitsA, unitsB;  // two names being put in order
};

// The writer's order of an entry of each side; equal names, the common
// case, are told without it.
int Order(TCompare& c, const TEntry& ea, const TEntry& eb) {
  const std::string_view na = std::string_view(c.a.tree.names).substr(ea.nameOffset, ea.nameBytes);
  const std::string_view nb = std::string_view(c.b.tree.names).substr(eb.nameOffset, eb.nameBytes);
  if (na == nb) return 0;
  Utf8ToUtf16(na, &c.unitsA);
  Utf8ToUtf16(nb, &c.unitsB);
  return CompareNames(c.unitsA, c.unitsB);
}

// One difference: its line for people, and for scripts the entry's path
// in the image, its size in the tree (in the image when removed) and the
// size it had in the image when changed.
void Difference(TCompare& c, const std::string& line, const TItem& item, bool isDir, std::string_view change,
                uint64_t was = 0) {
  ++c.differences;
  const std::string path = c.path + item.name + (isDir ? "/" : "");
  PrintEntry(c.report, line, {path, isDir, isDir ? 0 : item.size, 0, change, was});
}

// The host path of `name` in the tree directory being compared.
std::string HostPath(const TCompare& c, const std::string& name) {
  std::string path = c.a.path + c.path + name;
  for (size_t i = c.a.path.size(); i < path.size(); ++i)
    if (path[i] == '/') path[i] = kPathSeparator;
  return path;
}

std::string Shown(const TCompare& c, const TItem& item, bool isDir) {
  std::string shown = "[";
  shown += ToConsoleText(ShortPath(c.path, item.name));
  shown += isDir ? "/]" : "]";
  return shown;
}

// Whether the contents of the two files of equal length are the same,
// reading each once. A side that cannot be read gives its error line and
// counts as the same (the run fails anyway).
bool SameContents(TCompare& c, const TItem& fa, const TItem& fb) {
  const uint64_t n = fa.size;
  TWindow& wa = c.windows[0];
  TWindow& wb = c.windows[1];
  const std::string hostPath = c.a.isTree ? HostPath(c, fa.name) : std::string();
  if (c.a.isTree) {
    if (n == 0) return true;
    wa.file = TopDir(c.treeDirs) == kNoDir ? kNoHandle : OpenFileAt(TopDir(c.treeDirs), fa.name);
    wa.length = 0;
    if (wa.file == kNoHandle) {
      Record(c.report, TMsg::kCannotOpenFile, {.path = hostPath});
      return true;
    }
  }
  const uint64_t baseA = c.a.isTree ? 0 : fa.dataPos;
  const uint64_t haveA = c.a.isTree ? n : fa.have;
  const uint64_t common = std::min(haveA, fb.have);
  bool same = true, failed = false;
  for (uint64_t done = 0; done < common && same && !failed;) {
    size_t gotA = 0, gotB = 0;
    // A tree's file is read only as far as it goes; an image is read ahead.
    const size_t aheadA = c.a.isTree ? static_cast<size_t>(std::min<uint64_t>(n - done, kWindowSize)) : kWindowSize;
    const uint8_t* pa = Take(wa, baseA + done, common - done, aheadA, &gotA);
    const uint8_t* pb = pa == nullptr ? nullptr : Take(wb, fb.dataPos + done, common - done, kWindowSize, &gotB);
    if (pa == nullptr || (c.a.isTree && gotA == 0)) {
      if (!c.a.isTree) {
        Record(c.report, TMsg::kReadOn, {.n = {baseA + done}});
      } else {
        Record(c.report, gotA == 0 && pa != nullptr ? TMsg::kFileChangedComparing : TMsg::kCannotReadFile,
               {.path = hostPath});
      }
      failed = true;
    } else if (pb == nullptr) {
      Record(c.report, TMsg::kReadOn, {.n = {fb.dataPos + done}});
      failed = true;
    } else if (gotA == 0 || gotB == 0) {
      same = false;  // an image ends before the contents its walk allowed for
    } else {
      const size_t m = std::min(gotA, gotB);
      same = std::memcmp(pa, pb, m) == 0;
      done += m;
    }
  }
  if (c.a.isTree) {
    CloseFile(wa.file);
    wa.file = kNoHandle;
    wa.length = 0;
  }
  if (failed) return true;
  // Contents an image could not supply (its walk reported them) differ.
  return same && haveA == n && fb.have == n;
}

// Compares the files of a pair of directories, in the writer's order.
void CompareFiles(TCompare& c, std::span<const TEntry> filesA, std::span<const TEntry> filesB) {
  size_t i = 0, j = 0;
  while (i < filesA.size() || j < filesB.size()) {
    const int order = i == filesA.size()   ? 1
                      : j == filesB.size() ? -1
                                           : Order(c, filesA[i], filesB[j]);
    if (order < 0) {
      const TItem f = Item(c.a, filesA[i++]);
      Difference(c, "; added " + Shown(c, f, false) + " length " + Bracketed(f.size), f, false, "added");
    } else if (order > 0) {
      const TItem f = Item(c.b, filesB[j++]);
      Difference(c, "; removed " + Shown(c, f, false) + " length " + Bracketed(f.size), f, false, "removed");
    } else {
      const TItem fa = Item(c.a, filesA[i++]);
      const TItem fb = Item(c.b, filesB[j++]);
      if (fa.size != fb.size) {
        Difference(c, "; changed " + Shown(c, fa, false) + " length " + Bracketed(fb.size) + " to " +
                          Bracketed(fa.size), fa, false, "changed", fb.size);
      } else if (!SameContents(c, fa, fb)) {
        Difference(c, "; changed " + Shown(c, fa, false) + " contents", fa, false, "changed", fb.size);
      }
    }
  }
}

// The image's directory compared with a copy of the source's.
struct TImageFrame {
  uint32_t dir;     // in the image's TTree::dirs
  uint32_t next;    // the next of its subdirectories
  bool opened;      // the source's copy is a tree's directory, entered on TCompare::treeDirs
};

// Tells the subdirectories of the image's directory that sort before the
// source's `ea` (all that are left, without it) as removed. The order of
// `ea` to the next one then: 0 for the same name; negative when the image
// has no subdirectory of its name.
int RemoveBefore(TCompare& c, TImageFrame& f, const TEntry* ea) {
  const TTree& tb = c.b.tree;
  for (; f.next < tb.dirs[f.dir].subdirs; ++f.next) {
    const TEntry& eb = tb.entries[tb.dirs[f.dir].firstSubdir + f.next];
    const int order = ea == nullptr ? 1 : Order(c, *ea, eb);
    if (order <= 0) return order;
    const TItem removed = Item(c.b, eb);
    Difference(c, "; removed " + Shown(c, removed, true), removed, true, "removed");
  }
  return -1;
}

// Compares the whole trees depth-first, in the writer's order: the
// source's copies as a pack walks them (any depth), the image's directories
// alongside. A tree's directory met again inside itself (through a link)
// is compared as the empty directory a pack stores there.
void CompareTrees(TCompare& c) {
  const TTree& ta = c.a.tree;
  const TTree& tb = c.b.tree;
  TWalk walk;
  StartWalk(&walk, ta, {}, '/');
  std::vector<TImageFrame> frames;  // one for each copy of the source being walked
  auto enter = [&](uint32_t a, uint32_t b, bool opened) {
    c.path = walk.path;
    CompareFiles(c, Files(ta, a), Files(tb, b));
    frames.push_back({b, 0, opened});
  };
  enter(0, 0, false);
  for (TWalkStep step; NextStep(&walk, &step);) {
    TImageFrame& f = frames.back();
    if (step.kind == TWalkStep::kLeave) {
      c.path = walk.path;
      RemoveBefore(c, f, nullptr);
      if (f.opened) PopDir(&c.treeDirs);
      frames.pop_back();
      continue;
    }
    c.path = InnermostPath(walk);
    const TEntry& sa = ta.entries[step.entry];
    if (RemoveBefore(c, f, &sa) < 0) {
      const TItem added = Item(c.a, sa);
      Difference(c, "; added " + Shown(c, added, true), added, true, "added");
      continue;
    }
    const uint32_t sb = tb.entries[tb.dirs[f.dir].firstSubdir + f.next++].dir;
    c.path = walk.path;
    if (!c.a.isTree) {
      EnterStep(&walk, step);
      enter(step.dir, sb, false);  // `f` may be gone now
    } else if (step.kind == TWalkStep::kLoop) {
      Record(c.report, TMsg::kDirectoryLoop, {.path = HostPath(c, "")});
      // Compared as empty: all the image holds there is removed.
      TImageFrame inLoop{sb, 0, false};
      CompareFiles(c, {}, Files(tb, sb));
      RemoveBefore(c, inLoop, nullptr);
    } else {
      const TDir& listed = ta.dirs[step.dir];
      // An empty directory is not read, so it is not opened either.
      const bool read = listed.files != 0;
      PushDir(&c.treeDirs, EntryName(ta, sa), read || listed.subdirs != 0);
      if (read && (TopDir(c.treeDirs) == kNoDir || !(TopDirId(&c.treeDirs) == listed.id)))
        Record(c.report, TMsg::kDirectoryChangedComparing, {.path = HostPath(c, "")});
      EnterStep(&walk, step);
      enter(step.dir, sb, true);
    }
  }
}

}  // namespace

bool CompareWithImage(TReport& report, const std::string& source, const std::string& imagePath,
                      uint32_t startOffset, uint64_t* differences) {
  *differences = 0;
  if (source.empty()) {
    Record(report, TMsg::kEmptyDirectoryName);
    return false;
  }
  TSide a, b;
  const TFileInfo image = InfoOfPath(imagePath, true);
  if (InfoOfPath(source, true).kind == TKind::kFile) {
    uint32_t sourceOffset = 0;
    if (!FindSourceImage(report, source, &sourceOffset) || !ListImageSide(report, source, sourceOffset, &a) ||
        !NotedImageSize(report, &a.packed))
      return false;
    a.packed.end = a.packed.imageBytes;
  } else {
    const TFileId* skip = image.kind == TKind::kFile ? &image.id : nullptr;
    if (!ListSourceTree(report, DirectoryPath(source), skip, &a)) return false;
  }
  if (!ListImageSide(report, imagePath, startOffset, &b)) return false;
  // The size lines tell of the source as packing it would place it: does
  // it fit where the image is?
  a.packed.end += startOffset;
  a.packed.limit = 0;  // the run's own
  NoteImageSize(report, a.packed);

  TCompare c{report, a, b, {}, {}, {}, 0, {}, {}};
  c.windows[1].file = OpenForRead(imagePath);
  if (!a.isTree) c.windows[0].file = OpenForRead(source);
  bool ok = c.windows[1].file != kNoHandle && (a.isTree || c.windows[0].file != kNoHandle);
  if (!ok) {
    Record(report, TMsg::kCannotOpenImage, {.path = c.windows[1].file == kNoHandle ? imagePath : source});
  } else if (a.isTree && !OpenDirStack(&c.treeDirs, a.path, true)) {
    Record(report, TMsg::kCannotReadDirectory, {.path = a.path});
    ok = false;
  } else {
    if (a.isTree && !(TopDirId(&c.treeDirs) == a.tree.dirs[0].id))
      Record(report, TMsg::kDirectoryChangedComparing, {.path = a.path});
    CompareTrees(c);
  }
  CloseDirStack(&c.treeDirs);
  CloseFile(c.windows[1].file);
  if (!a.isTree) CloseFile(c.windows[0].file);
  *differences = c.differences;
  return ok;
}

