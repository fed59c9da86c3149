#include "pack/pack.h"

#include <algorithm>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "pack/measure.h"
#include "pack/tree.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"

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
  const TTree& tree;
  uint64_t base;                        // file position of body offset 0
  std::vector<uint64_t> sectionOffset;  // body offset of each directory's section
  TStream sections, lists, data;
};

// Sections lie in depth-first pre-order from body offset 44; each one
// takes its length rounded up to 4.
std::vector<uint64_t> PlaceSections(const TTree& tree) {
  const size_t n = tree.dirs.size();
  std::vector<uint64_t> subtree(n), offset(n);
  for (size_t d = n; d-- > 0;) {  // children come after their parent
    subtree[d] = AlignUp4(SectionLength(tree, static_cast<uint32_t>(d)));
    for (const TEntry& e : Subdirs(tree, static_cast<uint32_t>(d))) subtree[d] += subtree[e.dir];
  }
  offset[0] = kVolumeHeaderSize;
  for (size_t d = 0; d < n; ++d) {
    uint64_t next = offset[d] + AlignUp4(SectionLength(tree, static_cast<uint32_t>(d)));
    for (const TEntry& e : Subdirs(tree, static_cast<uint32_t>(d))) {
      offset[e.dir] = next;
      next += subtree[e.dir];
    }
  }
  return offset;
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
    PrintError("; error: cannot open file [" + path + name + "]");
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
    if (listed >= kLongCopy) FlushIfTerminal();
    Flush(data);
    TCopy result = CopyRange(in, 0, data.file, data.pos, listed, &got);
    if (result == TCopy::kWriteFailed) data.failed = true;
    readFailed = result == TCopy::kReadFailed;
    data.pos += listed;  // a gap left by a short copy reads as zeros
  }
  CloseFile(in);
  if (readFailed) {
    PrintError("; error: cannot read file [" + path + name + "]");
  } else if (grew || got < listed) {
    PrintError("; error: file changed while packing [" + path + name + "]");
  }
  PutPad(data, static_cast<size_t>(AlignUp4(listed) - listed));
  if (data.buffer.size() >= kStreamBuffer) Flush(data);
}

// Writes one directory: its section, its file list and its files' contents,
// the files read from `dir`. False once a write has failed.
bool PackDirectory(TPack& p, uint32_t dir, const std::string& path, TDirHandle handle) {
  const TTree& tree = p.tree;
  const uint64_t sectionStart = Tell(p.sections);
  PrintLine("; Packing [" + ToConsoleText(LastDirName(path)) + "] on " +
            Bracketed(sectionStart - p.base));

  TSectionHeader header;
  header.length = static_cast<uint16_t>(SectionLength(tree, dir));
  header.id = SectionID;
  header.listSize = static_cast<uint32_t>(FileListSize(tree, dir));
  header.listOffset = header.listSize == 0 ? 0 : static_cast<uint32_t>(Tell(p.lists) - p.base);
  uint8_t raw[kSectionHeaderSize];
  EncodeSectionHeader(header, raw);
  Put(p.sections, raw, sizeof raw);
  for (const TEntry& e : Subdirs(tree, dir)) {
    THeaderObject entry{static_cast<uint16_t>(kEntryHeaderSize + 2 * e.units), DirectoryID,
                        static_cast<uint16_t>(SectionLength(tree, e.dir)),
                        static_cast<uint32_t>(p.sectionOffset[e.dir]), EntryTag,
                        static_cast<uint8_t>(e.units)};
    PutEntry(p.sections, entry, EntryName(tree, e));
    PutPad(p.sections, static_cast<size_t>(AlignUp4(Tell(p.sections) - sectionStart) -
                                           (Tell(p.sections) - sectionStart)));
  }

  for (const TEntry& e : Files(tree, dir)) {
    const std::string name = EntryName(tree, e);
    THeaderObject entry{static_cast<uint16_t>(kEntryHeaderSize + 2 * e.units), DataID, 0, 0,
                        EntryTag, static_cast<uint8_t>(e.units)};
    PackFileData(p, handle, path, name, e.size, &entry);
    PrintLine(";  [" + ToConsoleText(name) + "] on " + Bracketed(Tell(p.lists) - p.base));
    PutEntry(p.lists, entry, name);
    PutPad(p.lists, static_cast<size_t>(AlignUp4(entry.length) - entry.length));
    if (p.data.failed || p.lists.failed || p.sections.failed) return false;
  }
  return !p.sections.failed;
}

// A directory whose subdirectories are being written, depth first.
struct TFrame {
  uint32_t dir;
  uint32_t next;      // the next of its subdirectories to write
  size_t pathLength;  // its path is the first pathLength bytes of the walk's path
};

// Writes every directory in depth-first pre-order, reading files relative
// to their directory's handle. A directory that is no longer the one
// listed gives its files as unreadable. False once a write has failed.
bool PackTree(TPack& p, const std::string& rootPath) {
  const TTree& tree = p.tree;
  TDirStack dirs;
  OpenDirStack(&dirs, rootPath, true);
  std::string path = rootPath;
  std::vector<TFrame> stack;
  auto enter = [&](uint32_t dir) {
    TDirHandle handle = TopDir(dirs);
    if (tree.dirs[dir].files + tree.dirs[dir].subdirs != 0 && (handle == kNoDir || !(TopDirId(&dirs) == tree.dirs[dir].id))) {
      PrintError("; error: directory changed while packing [" + path + "]");
      handle = kNoDir;
    }
    stack.push_back({dir, 0, path.size()});
    return PackDirectory(p, dir, path, handle);
  };
  bool ok = enter(0);
  while (ok && !stack.empty()) {
    TFrame& frame = stack.back();
    path.resize(frame.pathLength);
    const TDir& d = tree.dirs[frame.dir];
    if (frame.next == d.subdirs) {
      stack.pop_back();
      if (!stack.empty()) PopDir(&dirs);  // a failure shows when the next one is opened
      continue;
    }
    const TEntry& e = tree.entries[d.firstSubdir + frame.next++];
    const uint32_t sub = e.dir;
    path += EntryName(tree, e);
    path += kPathSeparator;
    // An empty directory is not read, so it is not opened either.
    PushDir(&dirs, EntryName(tree, e), tree.dirs[sub].files + tree.dirs[sub].subdirs != 0);
    ok = enter(sub);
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
};

// Lists and measures the tree, leaving out the file at `imagePath`, and
// prints the layout. False, with error lines, when the tree cannot be
// listed or breaks a limit of the format.
bool LayOut(const std::string& dirPath, const std::string& imagePath, TTree* tree, TLayout* l) {
  const TFileInfo old = InfoOfPath(imagePath, true);
  if (!ScanTree(dirPath, old.kind == TKind::kFile ? &old.id : nullptr, tree)) return false;
  l->dirAreaSize = MeasureTree(*tree, kDirectoryArea);
  l->listAreaOffset = kVolumeHeaderSize + l->dirAreaSize;
  l->listAreaSize = MeasureTree(*tree, kFileListArea);
  l->dataAreaOffset = l->listAreaOffset + l->listAreaSize;
  l->bodySize = l->dataAreaOffset + MeasureTree(*tree, kDataArea);
  if (l->bodySize > UINT32_MAX) {
    PrintError("; error: image body over 4 GiB [" + dirPath + "]");
    return false;
  }
  PrintLine("; Offset directories " + Bracketed(kVolumeHeaderSize));
  PrintLine("; Size directories " + Bracketed(l->dirAreaSize));
  PrintLine("; Offset files " + Bracketed(l->listAreaOffset));
  PrintLine("; Size files " + Bracketed(l->listAreaSize));
  PrintLine("; Offset data " + Bracketed(l->dataAreaOffset));
  return true;
}

// Where an image goes.
struct TTarget {
  std::string path;          // the file the image replaces or goes into
  uint64_t start = 0;        // file position of the image header
  uint64_t end = 0;          // the image must end by here; 0: anywhere
  THandle dump = kNoHandle;  // into a dump: the dump, whose bytes outside start..end are kept
  uint64_t dumpSize = 0;
};

// The erased state of flash, which fills a region after the image.
constexpr char kErased = '\xFF';

// Copies `n` bytes of the dump at `from` to the same place in `out`.
// False, with an error line, when they cannot all be copied.
bool KeepFromDump(const TTarget& t, THandle out, uint64_t from, uint64_t n) {
  if (n >= kLongCopy) FlushIfTerminal();
  uint64_t copied = 0;
  const TCopy result = CopyRange(t.dump, from, out, from, n, &copied);
  if (result == TCopy::kWriteFailed) {
    PrintError("; error: cannot write image [" + t.path + "]");
    return false;
  }
  if (result == TCopy::kReadFailed || copied < n) {  // short: the dump shrank meanwhile
    PrintError("; error: cannot read image [" + t.path + "]");
    return false;
  }
  return true;
}

// Fills the file positions from..to with erased flash.
bool Erase(THandle file, uint64_t from, uint64_t to) {
  TStream s = OpenStream(file, from);
  while (!s.failed && Tell(s) < to) {
    s.buffer.append(static_cast<size_t>(std::min<uint64_t>(to - Tell(s), kStreamBuffer)), kErased);
    Flush(s);
  }
  return !s.failed;
}

// Writes the headers and the tree at the target's start offset and, into
// a dump, erases the rest of the region. False once a write has failed.
bool WriteBody(const TTree& tree, const TLayout& l, const std::string& dirPath, const TTarget& t,
               THandle image) {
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
  TPack p{tree, base, PlaceSections(tree), OpenStream(image, base + kVolumeHeaderSize),
          OpenStream(image, base + l.listAreaOffset), OpenStream(image, base + l.dataAreaOffset)};
  bool ok = WriteAt(image, t.start, headers, sizeof headers) && PackTree(p, dirPath);
  Flush(p.sections);
  Flush(p.lists);
  Flush(p.data);
  return ok && !p.sections.failed && !p.lists.failed && !p.data.failed &&
         (t.dump == kNoHandle || Erase(image, base + l.bodySize, t.end));
}

// Writes the image of the listed tree into a new file beside the target,
// which takes the target's name once it is complete: a failure or an
// interruption leaves the old file as it was and nothing beside it.
bool WriteImage(const TTree& tree, const TLayout& l, const std::string& dirPath, TTarget& t) {
  const uint64_t imageEnd = t.start + kImageHeaderSize + l.bodySize;
  if (t.end != 0 && imageEnd > t.end) {
    PrintError("; error: incorrect filesize");
    return false;
  }
  std::string tempPath;
  THandle image = CreateTempBeside(t.path, &tempPath);
  if (image == kNoHandle) {
    PrintError("; error: cannot create image [" + t.path + "]");
    return false;
  }
  ArmInterruptCleanup(tempPath);
  FlushIfTerminal();
  auto writeFailed = [&] {
    PrintError("; error: cannot write image [" + t.path + "]");
    return false;
  };
  // Front to back: into a dump, its permissions and its bytes before the
  // region come first, and its bytes after the region last.
  const bool intoDump = t.dump != kNoHandle;
  bool ok = (!intoDump || CopyPermissions(t.dump, image) || writeFailed()) &&
            (!intoDump || KeepFromDump(t, image, 0, t.start)) &&
            (WriteBody(tree, l, dirPath, t, image) || writeFailed()) &&
            (!intoDump || KeepFromDump(t, image, t.end, t.dumpSize - t.end)) &&
            (SetFileLength(image, intoDump ? t.dumpSize : imageEnd) || writeFailed());
  if (!CloseFile(image) && ok) ok = writeFailed();
  // All that is kept of the dump has been copied: it is let go before its
  // name is taken, as Windows replaces no file that is still open.
  if (intoDump) {
    CloseFile(t.dump);
    t.dump = kNoHandle;
  }
  if (ok && !ReplaceFile(tempPath, t.path)) {
    PrintError("; error: cannot replace image [" + t.path + "]");
    ok = false;
  }
  if (!ok) RemoveFile(tempPath);
  DisarmInterruptCleanup();
  return ok;
}

// Opens the dump at `path`, which must be a regular file (not a link);
// kNoHandle otherwise.
THandle OpenDump(const std::string& path, uint64_t* size) {
  const TFileInfo named = InfoOfPath(path, false);
  if (named.kind != TKind::kFile) return kNoHandle;
  THandle dump = OpenForRead(path);
  TFileInfo opened;
  if (dump != kNoHandle && FileInfoOf(dump, &opened) && opened.kind == TKind::kFile &&
      opened.id == named.id) {
    *size = opened.size;
    return dump;
  }
  CloseFile(dump);
  return kNoHandle;
}

// Where the image at `start` in the dump ends, when its image header is
// there and gives the body size its volume header gives.
bool OldImageEnd(THandle dump, uint64_t start, uint64_t* end) {
  uint8_t raw[kImageHeaderSize + kVolumeHeaderSize];
  if (ReadAt(dump, start, raw, sizeof raw) != static_cast<int64_t>(sizeof raw) ||
      !HasImageSignature(raw))
    return false;
  const uint32_t bodySize = DecodeImageHeader(raw).bodySize;
  if (bodySize != DecodeVolumeHeader(raw + kImageHeaderSize).bodySize) return false;
  *end = start + kImageHeaderSize + bodySize;
  return true;
}

}  // namespace

bool PackImage(const std::string& imagePath, const std::string& dirPath, uint32_t startOffset,
               uint32_t imageEnd) {
  TTree tree;
  TLayout layout;
  if (!LayOut(dirPath, imagePath, &tree, &layout)) return false;
  // Only a file or a link gives up its name (a link is replaced itself,
  // never the file it points to): a directory, device, FIFO or socket, or
  // whatever cannot be examined, is left alone.
  const TKind there = InfoOfPath(imagePath, false).kind;
  if (there != TKind::kMissing && there != TKind::kFile && there != TKind::kLink) {
    PrintError("; error: cannot create image [" + imagePath + "]");
    return false;
  }
  TTarget t{imagePath, startOffset, imageEnd};
  return WriteImage(tree, layout, dirPath, t);
}

bool PackIntoDump(const std::string& dumpPath, const std::string& dirPath, uint32_t startOffset,
                  uint32_t regionEnd) {
  TTree tree;
  TLayout layout;
  if (!LayOut(dirPath, dumpPath, &tree, &layout)) return false;
  TTarget t{dumpPath, startOffset, regionEnd};
  t.dump = OpenDump(dumpPath, &t.dumpSize);
  if (t.dump == kNoHandle) {
    PrintError("; error: cannot open image [" + dumpPath + "]");
    return false;
  }
  // Without an end the region is the old image, so whatever lies after it
  // in the dump is never overrun.
  bool ok = false;
  if (t.end == 0 && !OldImageEnd(t.dump, t.start, &t.end)) {
    PrintError("; error: incorrect file or header not found");
  } else if (t.end > t.dumpSize) {
    PrintError("; error: incorrect filesize");
  } else {
    ok = WriteImage(tree, layout, dirPath, t);
  }
  CloseFile(t.dump);
  return ok;
}
