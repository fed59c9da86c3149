#include "pack/pack.h"

#include <algorithm>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "pack/measure.h"
#include "pack/target.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"
#include "tree/tree.h"
#include "tree/walk.h"

namespace {

constexpr size_t kStreamBuffer = 256 * 1024;
// Files up to this size travel through the data stream's buffer, which
// saves a system call or two per file; larger ones go through the kernel.
constexpr uint64_t kSmallFile = 64 * 1024;

// A region of the image written front to back through a buffer.
struct TStream {
  THandle file = kNoHandle;
  uint64_t pos = 0;  // file position of buffer[0]
  std::string buffer;
  bool failed = false;
};

void Flush(TStream& s) {
  if (s.buffer.empty()) return;
  if (!s.failed && !WriteAt(s.file, s.pos, s.buffer.data(), s.buffer.size())) s.failed = true;
  s.pos += s.buffer.size();
  s.buffer.clear();
}

void Put(TStream& s, const void* bytes, size_t n) {
  s.buffer.append(static_cast<const char*>(bytes), n);
  if (s.buffer.size() >= kStreamBuffer) Flush(s);
}

// Fills in 4 bytes at file position `at`, already put into the stream:
// in the buffer while they are still there, else in the file.
void Patch32(TStream& s, uint64_t at, uint32_t value) {
  uint8_t raw[4];
  EncodeFixed32(raw, value);
  if (at >= s.pos) {
    std::copy(raw, raw + 4, s.buffer.begin() + static_cast<ptrdiff_t>(at - s.pos));
  } else if (!s.failed && !WriteAt(s.file, at, raw, sizeof raw)) {
    s.failed = true;
  }
}

void PutPad(TStream& s, size_t n) { s.buffer.append(n, static_cast<char>(PadByte)); }

uint64_t Tell(const TStream& s) { return s.pos + s.buffer.size(); }

TStream OpenStream(THandle file, uint64_t pos) {
  TStream s;
  s.file = file;
  s.pos = pos;
  s.buffer.reserve(kStreamBuffer + kSmallFile + 4);
  return s;
}

struct TPack {
  TReport& report;
  const TTree& tree;
  uint64_t base;  // file position of body offset 0
  TStream sections, lists, data;
  TWalk walk;        // the copies being written, root first
  size_t root = 0;   // length of the tree's host path, for an entry's path in the image
};

// The path in the image of `hostPath` (a path below the tree's root): its
// names each followed by '/', for a script's entry.
std::string ImagePath(const TPack& p, std::string_view hostPath) {
  std::string path(hostPath.substr(std::min(p.root, hostPath.size())));
  for (char& c : path)
    if (IsPathSeparator(c)) c = '/';
  return path;
}

// Writes an entry's header and its name in UTF-16LE.
void PutEntry(TStream& s, const THeaderObject& entry, const std::string& name) {
  uint8_t raw[kEntryHeaderSize];
  EncodeEntryHeader(entry, raw);
  Put(s, raw, sizeof raw);
  std::u16string units;
  Utf8ToUtf16(name, &units);  // checked when the tree was listed
  for (char16_t u : units) {
    uint8_t pair[2];
    EncodeFixed16(pair, u);
    Put(s, pair, 2);
  }
}

// Stores the contents of the file `name` in `dir` (whose path is `path`) at
// the end of the data area. Leaves the entry's size and offset 0 when the
// file cannot be opened. Exactly the listed length is stored, whatever the
// file holds now.
void PackFileData(TPack& p, TDirHandle dir, const std::string& path, const std::string& name,
                  uint64_t listed, THeaderObject* entry) {
  THandle in = dir == kNoDir ? kNoHandle : OpenFileAt(dir, name);
  if (in == kNoHandle) {
    Record(p.report, TMsg::kCannotOpenFile,
           {.path = path, .name = name, .reason = dir == kNoDir ? "" : FailureReasonAt(dir, name)});
    return;
  }
  TStream& data = p.data;
  entry->size = static_cast<uint32_t>(listed);
  entry->offset = static_cast<uint32_t>(Tell(data) - p.base);
  uint64_t got = 0;
  bool readFailed = false;
  bool grew = false;
  if (listed <= kSmallFile) {
    // One byte more than listed tells whether the file grew. A single read
    // that delivers the listed length has met the end of the file; only a
    // shorter one needs a second look.
    size_t at = data.buffer.size();
    data.buffer.resize(at + listed + 1);
    char* dest = data.buffer.data() + at;
    int64_t n = ReadOnce(in, 0, dest, listed + 1);
    if (n >= 0 && static_cast<uint64_t>(n) < listed) {
      int64_t more = ReadAt(in, static_cast<uint64_t>(n), dest + n, listed + 1 - static_cast<uint64_t>(n));
      n = more < 0 ? more : n + more;
    }
    readFailed = n < 0;
    got = readFailed ? 0 : static_cast<uint64_t>(n);
    grew = got > listed;
    data.buffer.resize(at + listed);  // what was not read stays zero
  } else {
    TFileInfo now;
    grew = FileInfoOf(in, &now) && now.size > listed;
    if (listed >= kLongCopy) FlushIfTerminal(p.report);
    Flush(data);
    TCopy result = CopyRange(in, 0, data.file, data.pos, listed, &got);
    if (result == TCopy::kWriteFailed) data.failed = true;
    readFailed = result == TCopy::kReadFailed;
    data.pos += listed;  // a gap left by a short copy reads as zeros
  }
  CloseFile(in);
  if (readFailed) {
    Record(p.report, TMsg::kCannotReadFile, {.path = path, .name = name});
  } else if ((grew || got < listed) && !data.failed) {  // a failed write is the image's
    Record(p.report, TMsg::kFileChangedPacking, {.path = path, .name = name});
  }
  PutPad(data, static_cast<size_t>(AlignUp4(listed) - listed));
  if (data.buffer.size() >= kStreamBuffer) Flush(data);
}

// Writes one copy of a directory: its section, its file list and its
// files' contents, the files read from `handle`, and fills in where its
// section lies in its entry at file position `entryPos` of the parent's
// section (0 for the root). A copy inside itself (a loop) is written
// empty. False once a write has failed.
bool PackDirectory(TPack& p, uint32_t dir, bool empty, const std::string& path, TDirHandle handle,
                   uint64_t entryPos) {
  const TTree& tree = p.tree;
  const uint64_t sectionStart = Tell(p.sections);
  if (entryPos != 0) Patch32(p.sections, entryPos + kEntryOffsetField, static_cast<uint32_t>(sectionStart - p.base));
  PrintEntry(p.report, "; Packing [" + ToConsoleText(LastDirName(path)) + "] on " + Bracketed(sectionStart - p.base),
             {EntriesAsData(p.report) ? ImagePath(p, path) : std::string(), true, empty ? kSectionHeaderSize : SectionLength(tree, dir),
              sectionStart - p.base, {}, 0});

  TSectionHeader header{kSectionHeaderSize, SectionID, 0, 0};
  if (!empty) {
    header.length = static_cast<uint16_t>(SectionLength(tree, dir));
    header.listSize = static_cast<uint32_t>(FileListSize(tree, dir));
    header.listOffset = header.listSize == 0 ? 0 : static_cast<uint32_t>(Tell(p.lists) - p.base);
  }
  uint8_t raw[kSectionHeaderSize];
  EncodeSectionHeader(header, raw);
  Put(p.sections, raw, sizeof raw);
  if (empty) return !p.sections.failed;

  // The subdirectories' sections follow this one in the order of their
  // entries, each with the sections of its own subtree: each fills in its
  // entry's offset when it is written.
  for (const TEntry& e : Subdirs(tree, dir)) {
    const bool loop = OnWalk(p.walk, e.dir);
    THeaderObject entry{static_cast<uint16_t>(EntryLength(e.units)), DirectoryID,
                        static_cast<uint16_t>(loop ? kSectionHeaderSize : SectionLength(tree, e.dir)),
                        0, EntryTag, static_cast<uint8_t>(e.units)};
    PutEntry(p.sections, entry, EntryName(tree, e));
    PutPad(p.sections, EntryPad(Tell(p.sections) - sectionStart));
  }

  for (const TEntry& e : Files(tree, dir)) {
    const std::string name = EntryName(tree, e);
    THeaderObject entry{static_cast<uint16_t>(EntryLength(e.units)), DataID, 0, 0,
                        EntryTag, static_cast<uint8_t>(e.units)};
    PackFileData(p, handle, path, name, e.size, &entry);
    PrintEntry(p.report, ";  [" + ToConsoleText(name) + "] on " + Bracketed(Tell(p.lists) - p.base),
               {EntriesAsData(p.report) ? ImagePath(p, path) + name : std::string(), false, e.size, Tell(p.lists) - p.base, {}, 0});
    PutEntry(p.lists, entry, name);
    PutPad(p.lists, EntryPad(entry.length));
    if (p.data.failed || p.lists.failed || p.sections.failed) return false;
  }
  return !p.sections.failed;
}

// Writes a copy of every directory in depth-first pre-order, reading files
// relative to their directory's handle. A directory that is no longer the
// one listed gives its files as unreadable. False once a write has failed.
bool PackTree(TPack& p, const std::string& rootPath) {
  const TTree& tree = p.tree;
  TDirStack dirs;
  OpenDirStack(&dirs, rootPath, true);
  StartWalk(&p.walk, tree, rootPath, kPathSeparator);
  const std::string& path = p.walk.path;
  p.root = rootPath.size();
  // Per copy being written: the file position of the entry of its next
  // subdirectory in its section.
  std::vector<uint64_t> entryPos;
  auto enter = [&](uint32_t dir, uint64_t at) {
    TDirHandle handle = TopDir(dirs);
    const TDir& d = tree.dirs[dir];
    if (d.files + d.subdirs != 0 && (handle == kNoDir || !(TopDirId(&dirs) == d.id))) {
      Record(p.report, TMsg::kDirectoryChangedPacking, {.path = path});
      handle = kNoDir;
    }
    entryPos.push_back(Tell(p.sections) + kSectionHeaderSize);
    return PackDirectory(p, dir, false, path, handle, at);
  };
  bool ok = enter(0, 0);
  for (TWalkStep step; ok && NextStep(&p.walk, &step);) {
    if (step.kind == TWalkStep::kLeave) {
      entryPos.pop_back();
      if (!entryPos.empty()) PopDir(&dirs);  // a failure shows when the next one is opened
      continue;
    }
    const TEntry& e = tree.entries[step.entry];
    const uint64_t at = entryPos.back();
    entryPos.back() += AlignUp4(EntryLength(e.units));
    if (step.kind == TWalkStep::kLoop) {
      // Inside itself through a link: a copy here would never end.
      Record(p.report, TMsg::kDirectoryLoop, {.path = path});
      ok = PackDirectory(p, e.dir, true, path, kNoDir, at);
      continue;
    }
    // An empty directory is not read, so it is not opened either.
    PushDir(&dirs, EntryName(tree, e), tree.dirs[e.dir].files + tree.dirs[e.dir].subdirs != 0);
    EnterStep(&p.walk, step);
    ok = enter(e.dir, at);
  }
  CloseDirStack(&dirs);
  return ok;
}

// The three areas of the body, as the tree measures.
struct TLayout {
  uint64_t dirAreaSize = 0;
  uint64_t listAreaOffset = 0;
  uint64_t listAreaSize = 0;
  uint64_t dataAreaOffset = 0;
  uint64_t bodySize = 0;
  TAreaSizes sizes;  // for the size lines
};

// Lists and measures the tree, leaving out the file at `imagePath`, and
// prints the layout. False, with error lines, when the tree cannot be
// listed or breaks a limit of the format.
bool LayOut(TReport& report, const std::string& dirPath, const std::string& imagePath, TTree* tree, TLayout* l) {
  const TFileInfo old = InfoOfPath(imagePath, true);
  if (!ScanTree(report, dirPath, old.kind == TKind::kFile ? &old.id : nullptr, tree)) return false;
  bool over = false;
  const TAreaSizes sizes = MeasureTree(*tree, UINT32_MAX - kVolumeHeaderSize, &over);
  if (over) {
    Record(report, TMsg::kBodyOver4GiB, {.path = dirPath});
    return false;
  }
  l->dirAreaSize = sizes.directories;
  l->listAreaOffset = kVolumeHeaderSize + l->dirAreaSize;
  l->listAreaSize = sizes.fileLists;
  l->dataAreaOffset = l->listAreaOffset + l->listAreaSize;
  l->bodySize = l->dataAreaOffset + sizes.data;
  l->sizes = sizes;
  PrintLayout(report, kVolumeHeaderSize, l->dirAreaSize, l->listAreaOffset, l->listAreaSize, l->dataAreaOffset);
  return true;
}

// Writes the headers and the tree at the target's start offset. False once
// a write has failed.
bool WriteBody(TReport& report, const TTree& tree, const TLayout& l, const std::string& dirPath,
               const TImageTarget& t) {
  TImageHeader imageHeader = InitImageHeader();
  imageHeader.bodySize = static_cast<uint32_t>(l.bodySize);
  TVolumeHeader volume = InitVolumeHeader();
  volume.dirAreaSize = static_cast<uint32_t>(l.dirAreaSize);
  volume.listAreaOffset = static_cast<uint32_t>(l.listAreaOffset);
  volume.listAreaSize = static_cast<uint32_t>(l.listAreaSize);
  volume.bodySize = static_cast<uint32_t>(l.bodySize);
  uint8_t headers[kImageHeaderSize + kVolumeHeaderSize];
  EncodeImageHeader(imageHeader, headers);
  EncodeVolumeHeader(volume, headers + kImageHeaderSize);

  const uint64_t base = t.start + kImageHeaderSize;
  TPack p{report, tree, base, OpenStream(t.file, base + kVolumeHeaderSize),
          OpenStream(t.file, base + l.listAreaOffset), OpenStream(t.file, base + l.dataAreaOffset), {}};
  bool ok = WriteAt(t.file, t.start, headers, sizeof headers) && PackTree(p, dirPath);
  Flush(p.sections);
  Flush(p.lists);
  Flush(p.data);
  if (ok && (p.sections.pos != base + l.listAreaOffset || p.lists.pos != base + l.dataAreaOffset)) {
    // The sections and lists written are not the ones measured: the
    // headers would lie. (The data area may end short, after a file that
    // could not be read, with its error line.)
    Record(report, TMsg::kAreasDifferFromMeasure, {.path = dirPath});
    ok = false;
  }
  return ok && !p.sections.failed && !p.lists.failed && !p.data.failed;
}

// Lists the tree, then writes its image into the prepared target: the
// straight line every pack takes.
bool WriteImage(TReport& report, const std::string& dirPath, TImageTarget& t) {
  TTree tree;
  TLayout layout;
  if (!LayOut(report, dirPath, t.path, &tree, &layout)) return false;
  const uint64_t imageEnd = t.start + kImageHeaderSize + layout.bodySize;
  // The size lines: an image past its limit says by how much before the
  // refusal; a quiet run tells them before a final error line.
  NoteImageToWrite(report, SizeOfImage(layout.sizes, imageEnd, t.end));
  if (!OpenTarget(report, &t, imageEnd)) return false;
  const bool written = WriteBody(report, tree, layout, dirPath, t);
  PrintSizeLines(report);
  return CommitTarget(&t, &report, imageEnd, written);
}

}  // namespace

bool PackImage(TReport& report, const std::string& imagePath, const std::string& dirPath, uint32_t startOffset,
               uint32_t imageEnd) {
  TImageTarget t;
  return PrepareImageTarget(report, &t, imagePath, startOffset, imageEnd) && WriteImage(report, dirPath, t);
}

bool PackIntoDump(TReport& report, const std::string& dumpPath, const std::string& dirPath, uint32_t startOffset,
                  uint32_t regionEnd) {
  TImageTarget t;
  return PrepareDumpTarget(report, &t, dumpPath, startOffset, regionEnd) && WriteImage(report, dirPath, t);
}
