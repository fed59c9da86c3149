#include "unpack/unpack.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"

namespace {

// Entry headers and names are small and lie close together: serve them
// from a window of the image instead of one system call each.
constexpr size_t kWindowSize = 64 * 1024;

struct TImageReader {
  THandle file = kNoHandle;
  std::vector<uint8_t> window;
  uint64_t windowPos = 0;
  size_t windowLength = 0;
};

// Reads up to `n` bytes (n <= kWindowSize) at `pos`; returns the count
// delivered, which is short only at the end of the image, or -1 on error.
int64_t ReadImage(TImageReader& r, uint64_t pos, uint8_t* dest, size_t n) {
  bool inside = pos >= r.windowPos && pos - r.windowPos + n <= r.windowLength;
  if (!inside) {
    r.window.resize(kWindowSize);
    int64_t got = ReadAt(r.file, pos, r.window.data(), kWindowSize);
    if (got < 0) {
      r.windowLength = 0;
      return -1;
    }
    r.windowPos = pos;
    r.windowLength = static_cast<size_t>(got);
  }
  size_t start = static_cast<size_t>(pos - r.windowPos);
  size_t have = std::min(n, r.windowLength - start);
  std::copy_n(r.window.data() + start, have, dest);
  return static_cast<int64_t>(have);
}

// Reads exactly `n` bytes at `pos`. On a short read it reports the
// position reached and returns false.
bool ReadRecord(TImageReader& r, uint64_t pos, uint8_t* dest, size_t n) {
  int64_t got = ReadImage(r, pos, dest, n);
  if (got == static_cast<int64_t>(n)) return true;
  PrintError("; error: read on " + Bracketed(pos + static_cast<uint64_t>(std::max<int64_t>(got, 0))));
  return false;
}

// One directory section being walked. The path of its directory is the
// first `pathLength` bytes of TUnpack::path.
struct TFrame {
  uint64_t sectionPos;
  uint64_t next;      // position of the next directory entry
  uint64_t sum;       // entry lengths walked so far, header included
  uint16_t length;    // section length
  size_t pathLength;
  bool created;       // the directory exists on the host
};

struct TUnpack {
  TImageReader reader;
  uint64_t base = 0;  // file position of body offset 0
  TFileId imageId;
  std::string path;
  std::unordered_set<uint64_t> visited;
  // In a sound image every entry is walked once and every byte of file
  // contents belongs to one file. A damaged or hostile one may share lists,
  // entries or contents between directories and files; each entry is used
  // once and the contents copied stay within the length of the image, so
  // a small image never turns into a flood of files.
  std::unordered_set<uint64_t> usedEntries;
  uint64_t contentsLeft = 0;  // bytes of file contents the image can still supply
  std::vector<TFrame> stack;  // an explicit stack: nesting depth is unbounded
  // The directories of the frames that have one on the host, by handle.
  TDirStack dirs;
  // Files this run created: a later entry landing on one of them (the same
  // name twice, or names one file system does not tell apart) loses the
  // earlier contents, which the user must hear about.
  std::unordered_set<TFileId, TFileIdHash> createdFiles;
};

// Marks the entry at `pos` used; false, with an error line, when it was.
bool UseEntry(TUnpack& u, uint64_t pos) {
  if (u.usedEntries.insert(pos).second) return true;
  PrintError("; error: entry already extracted on " + Bracketed(pos));
  return false;
}

// Reads one entry at `pos`: checks its kind and name and converts the name.
// `*after` receives the position right after the name.
bool ReadEntry(TImageReader& r, uint64_t pos, uint16_t kind, const char* kindText,
               THeaderObject* entry, std::string* name, uint64_t* after) {
  uint8_t raw[kEntryHeaderSize];
  if (!ReadRecord(r, pos, raw, sizeof raw)) return false;
  *entry = DecodeEntryHeader(raw);
  pos += kEntryHeaderSize;
  if (entry->kind != kind) {
    PrintError(std::string("; error: not found ") + kindText + " ID on " + Bracketed(pos));
    return false;
  }
  if (entry->nameUnits == 0) {
    PrintError("; error: length name is NULL on " + Bracketed(pos));
    return false;
  }
  uint8_t rawName[2 * kMaxNameUnits];
  size_t nameBytes = 2u * entry->nameUnits;
  if (!ReadRecord(r, pos, rawName, nameBytes)) return false;
  std::u16string units(entry->nameUnits, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(DecodeFixed16(rawName + 2 * i));
  *name = Utf16ToUtf8(units);
  *after = pos + nameBytes;
  return true;
}

// Where an entry began, as its own length tells it; the same 32-bit
// arithmetic as every position in a listing when a damaged length would
// reach back past the start of the file.
uint64_t EntryStart(uint64_t after, uint16_t length) {
  return after >= length ? after - length : static_cast<uint32_t>(after - length);
}

// Creates the file `name` in the innermost directory (whose path is `dir`)
// with `size` bytes of the image from `dataPos`. A file already there is
// replaced by a new one, never written through.
void ExtractFile(TUnpack& u, const std::string& dir, const std::string& name, uint64_t dataPos,
                 uint32_t size) {
  const std::string path = dir + name;
  TCreated created;
  THandle out = CreateFileAt(TopDir(u.dirs), name, u.imageId, &created);
  if (out == kNoHandle) {
    PrintError("; error: cannot create file [" + path + "]");
    return;
  }
  if (created.replaced && u.createdFiles.count(created.replacedId) != 0)
    PrintError("; error: name used twice, earlier contents lost [" + path + "]");
  TFileInfo info;
  if (FileInfoOf(out, &info)) u.createdFiles.insert(info.id);
  if (size >= kLongCopy) FlushIfTerminal();
  uint64_t copied = 0;
  const uint64_t want = std::min<uint64_t>(size, u.contentsLeft);
  TCopy result = CopyRange(u.reader.file, dataPos, out, 0, want, &copied);
  u.contentsLeft -= copied;
  if (!CloseFile(out) && result == TCopy::kDone) result = TCopy::kWriteFailed;
  if (result == TCopy::kReadFailed) {
    PrintError("; error: read on " + Bracketed(dataPos + copied));
  } else if (result == TCopy::kWriteFailed) {
    PrintError("; error: cannot write file [" + path + "]");
  } else if (copied < want) {
    PrintError("; error: truncated file [" + path + "] length " + Bracketed(copied));
  } else if (copied < size) {
    PrintError("; error: more file contents than the image holds, truncated [" + path +
               "] length " + Bracketed(copied));
  }
}

// Extracts the file list of a section into the directory of the frame.
bool ExtractFileList(TUnpack& u, const TSectionHeader& section, const TFrame& frame) {
  uint64_t pos = u.base + section.listOffset;
  uint64_t sum = 0;
  const std::string dir = u.path.substr(0, frame.pathLength);
  while (sum < section.listSize) {
    THeaderObject entry;
    std::string name;
    uint64_t p;
    if (!UseEntry(u, pos)) return true;
    if (!ReadEntry(u.reader, pos, DataID, "data", &entry, &name, &p)) return false;
    PrintLine(";  [" + ToConsoleText(name) + "] on " + Bracketed(EntryStart(p, entry.length)) +
              " length " + Bracketed(entry.size));
    sum += entry.length;
    if (sum % 4 != 0) {
      sum += 2;
      p += 2;
    }
    if (!IsSafeHostName(name)) {
      PrintError("; error: unsafe name skipped on " + Bracketed(pos));
    } else if (frame.created) {
      ExtractFile(u, dir, name, u.base + entry.offset, entry.size);
    }
    pos = p;
  }
  return true;
}

// Returns from a subdirectory's section to its parent's, whose frame is now
// the innermost. When the parent cannot be found again as the directory it
// was (moved during the run), nothing more is created in it.
void LeaveDirectory(TUnpack& u) {
  TFrame& parent = u.stack.back();
  if (!PopDir(&u.dirs) && parent.created) {
    PrintError("; error: directory changed while unpacking [" + u.path.substr(0, parent.pathLength) + "]");
    parent.created = false;
  }
}

// Starts on the section at `sectionPos`, whose directory path is the whole
// of u.path and whose directory is `name` in the innermost directory (the
// root when `name` is null): prints its line and extracts its files. Pushes
// a frame for its subdirectory entries unless the section is damaged.
void EnterSection(TUnpack& u, uint64_t sectionPos, const std::string* name, bool created) {
  u.visited.insert(sectionPos);
  uint8_t raw[kSectionHeaderSize];
  if (!ReadRecord(u.reader, sectionPos, raw, sizeof raw)) return;
  TSectionHeader section = DecodeSectionHeader(raw);
  if (section.id != SectionID) {
    PrintError("; error: not found section ID on " + Bracketed(sectionPos + kSectionHeaderSize));
    return;
  }
  if (name != nullptr && !PushDir(&u.dirs, *name, created) && created) {
    // Made, but something else has the name now (a link, say).
    PrintError("; error: cannot create directory [" + u.path + "]");
    created = false;
  }
  PrintLine("; Extracting [" + ToConsoleText(LastDirName(u.path)) + "] on " +
            Bracketed(sectionPos) + " length " + Bracketed(section.length));
  TFrame frame{sectionPos, sectionPos + kSectionHeaderSize, kSectionHeaderSize,
               section.length, u.path.size(), created};
  if (section.listSize == 0 || ExtractFileList(u, section, frame)) {
    u.stack.push_back(frame);
  } else if (name != nullptr) {
    LeaveDirectory(u);
  }
}

// Walks the next directory entry of the innermost section, entering its
// subdirectory's section when it has one. Pops the frame once it is done.
void StepSection(TUnpack& u) {
  TFrame& frame = u.stack.back();
  u.path.resize(frame.pathLength);
  THeaderObject entry;
  std::string name;
  uint64_t p;
  if (frame.sum >= frame.length || !UseEntry(u, frame.next) ||
      !ReadEntry(u.reader, frame.next, DirectoryID, "directory", &entry, &name, &p)) {
    u.stack.pop_back();
    if (!u.stack.empty()) LeaveDirectory(u);
    return;
  }
  frame.sum += entry.length;
  if (frame.sum % 4 != 0) {
    frame.sum += 2;
    p += 2;
  }
  const uint64_t entryPos = frame.next;
  frame.next = p;
  if (!IsSafeHostName(name)) {
    PrintError("; error: unsafe name skipped on " + Bracketed(entryPos));
    return;
  }
  u.path += name;
  bool created = false;
  if (frame.created) {
    created = MakeDirectoryAt(TopDir(u.dirs), name) != TMakeDir::kFailed;
    if (!created) PrintError("; error: cannot create directory [" + u.path + "]");
  }
  u.path += kPathSeparator;
  if (entry.offset == 0 || entry.size < kSectionHeaderSize) return;  // stays empty
  uint64_t childPos = u.base + entry.offset;
  if (u.visited.count(childPos) != 0) {
    PrintError("; error: section already extracted on " + Bracketed(childPos));
    return;
  }
  EnterSection(u, childPos, &name, created);  // may invalidate `frame`
}

}  // namespace

bool UnpackImage(const std::string& imagePath, const std::string& dirPath,
                 uint32_t startOffset) {
  TUnpack u;
  u.reader.file = OpenForRead(imagePath);
  if (u.reader.file == kNoHandle) {
    PrintError("; error: cannot open image [" + imagePath + "]");
    return false;
  }
  bool ok = false;
  uint8_t rawImage[kImageHeaderSize];
  uint8_t rawVolume[kVolumeHeaderSize];
  TFileInfo image;
  if (!FileInfoOf(u.reader.file, &image) ||
      ReadImage(u.reader, startOffset, rawImage, sizeof rawImage) != sizeof rawImage ||
      !HasImageSignature(rawImage)) {
    PrintError("; error: incorrect file or header not found");
  } else if (ReadImage(u.reader, uint64_t{startOffset} + kImageHeaderSize, rawVolume,
                       sizeof rawVolume) != sizeof rawVolume) {
    PrintError("; error: incorrect file");
  } else {
    TVolumeHeader volume = DecodeVolumeHeader(rawVolume);
    uint64_t dataOffset = uint64_t{volume.listAreaOffset} + volume.listAreaSize;
    PrintLine("; Offset directories " + Bracketed(volume.dirAreaOffset));
    PrintLine("; Size directories " + Bracketed(volume.dirAreaSize));
    PrintLine("; Offset files " + Bracketed(volume.listAreaOffset));
    PrintLine("; Size files " + Bracketed(volume.listAreaSize));
    PrintLine("; Offset data " + Bracketed(dataOffset));
    MakeDirectory(dirPath);  // it may exist, and may be a link the user named
    if (!OpenDirStack(&u.dirs, dirPath, true)) {
      PrintError("; error: cannot create directory [" + dirPath + "]");
    } else {
      // A device holding the image tells no length: there the contents
      // copied are not bounded.
      u.imageId = image.id;
      u.contentsLeft = image.kind == TKind::kFile ? image.size : UINT64_MAX;
      FlushIfTerminal();
      u.base = uint64_t{startOffset} + kImageHeaderSize;
      u.path = dirPath;
      EnterSection(u, u.base + volume.dirAreaOffset, nullptr, true);
      while (!u.stack.empty()) StepSection(u);
      ok = true;
    }
    CloseDirStack(&u.dirs);
  }
  CloseFile(u.reader.file);
  return ok;
}
