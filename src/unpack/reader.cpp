#include "unpack/reader.h"

#include <algorithm>
#include <unordered_set>

#include "scan/scan.h"

namespace {

constexpr size_t kWindowSize = 64 * 1024;

}  // namespace

int64_t ReadImage(TImageReader& r, uint64_t pos, uint8_t* dest, size_t n) {
  auto holds = [&](const TImageWindow& w) { return pos >= w.pos && pos - w.pos + n <= w.length; };
  size_t k = holds(r.windows[r.lastUsed]) ? r.lastUsed : 1 - r.lastUsed;
  TImageWindow& w = r.windows[k];
  if (!holds(w)) {
    w.bytes.resize(kWindowSize);
    int64_t got = ReadAt(r.file, pos, w.bytes.data(), kWindowSize);
    if (got < 0) {
      w.length = 0;
      return -1;
    }
    w.pos = pos;
    w.length = static_cast<size_t>(got);
  }
  r.lastUsed = k;
  size_t start = static_cast<size_t>(pos - w.pos);
  size_t have = std::min(n, w.length - start);
  std::copy_n(w.bytes.data() + start, have, dest);
  return static_cast<int64_t>(have);
}

namespace {

// Sets the name of `e`, whose header at `pos` is read, from its `rawName`.
void TakeName(TEntryAt* e, uint64_t pos, const uint8_t* rawName) {
  e->units.resize(e->header.nameUnits);
  for (size_t i = 0; i < e->units.size(); ++i)
    e->units[i] = static_cast<char16_t>(DecodeFixed16(rawName + 2 * i));
  e->name = Utf16ToUtf8(e->units);
  e->after = pos + EntryLength(e->header.nameUnits);
}

}  // namespace

bool PeekEntry(TImageReader& r, uint64_t pos, uint16_t kind, TEntryAt* e) {
  uint8_t raw[kEntryHeaderSize];
  if (ReadImage(r, pos, raw, sizeof raw) != kEntryHeaderSize) return false;
  e->pos = pos;
  e->header = DecodeEntryHeader(raw);
  if (e->header.kind != kind || e->header.nameUnits == 0) return false;
  uint8_t rawName[2 * kMaxNameUnits];
  const size_t nameBytes = 2u * e->header.nameUnits;
  if (ReadImage(r, pos + kEntryHeaderSize, rawName, nameBytes) != static_cast<int64_t>(nameBytes)) return false;
  TakeName(e, pos, rawName);
  return true;
}

TMsg ShortContents(uint32_t size, uint64_t want, uint64_t got) {
  if (got < want) return TMsg::kTruncatedFile;
  if (got < size) return TMsg::kMoreContentsThanImage;
  return TMsg::kCount;
}

namespace {

// One directory section being walked. The path of its directory is the
// first `pathLength` bytes of TWalk::path.
struct TFrame {
  uint64_t sectionPos;
  uint64_t next;      // position of the next directory entry
  uint64_t sum;       // entry lengths and pads walked so far, header included
  uint64_t end;       // `sum` without the pad after the last entry
  uint16_t length;    // section length
  size_t pathLength;
};

struct TWalk {
  explicit TWalk(TImageVisitor& v) : visitor(v) {}
  TImageVisitor& visitor;
  TImageReader reader;
  uint64_t base = 0;  // file position of body offset 0
  std::string path;   // of the directory being walked, inside the image
  std::unordered_set<uint64_t> visited;
  // In a sound image every entry is walked once and every byte of file
  // contents belongs to one file. A damaged or hostile one may share lists,
  // entries or contents between directories and files; each entry is used
  // once and the contents handed out stay within the length of the image,
  // so a small image never turns into a flood of files.
  std::unordered_set<uint64_t> usedEntries;
  uint64_t contentsLeft = 0;  // bytes of file contents the image can still supply
  uint64_t end = 0;           // file position of the image's end, by its header
  std::vector<TFrame> stack;  // an explicit stack: nesting depth is unbounded
  TEntryAt entry;             // the entry being walked; its strings keep their room
  TImageSize size;            // what the walk met, for the size lines
};

// Reads exactly `n` bytes at `pos`. On a short read it reports the
// position reached and returns false.
bool ReadRecord(TWalk& w, uint64_t pos, uint8_t* dest, size_t n) {
  int64_t got = ReadImage(w.reader, pos, dest, n);
  if (got == static_cast<int64_t>(n)) return true;
  w.visitor.Problem(TMsg::kReadOn, {.n = {pos + static_cast<uint64_t>(std::max<int64_t>(got, 0))}});
  return false;
}

// Marks the entry at `pos` used; false, after the problem, when it was.
bool UseEntry(TWalk& w, uint64_t pos) {
  if (w.usedEntries.insert(pos).second) return true;
  w.visitor.Problem(TMsg::kEntryUsedTwice, {.n = {pos}});
  return false;
}

// Reads the entry at `pos` into w.entry: checks its kind and name and
// converts the name. Leaves its pad to the caller.
bool ReadEntry(TWalk& w, uint64_t pos, uint16_t kind, TMsg notFound) {
  TEntryAt& e = w.entry;
  uint8_t raw[kEntryHeaderSize];
  if (!ReadRecord(w, pos, raw, sizeof raw)) return false;
  e.pos = pos;
  e.header = DecodeEntryHeader(raw);
  pos += kEntryHeaderSize;
  if (e.header.kind != kind) {
    w.visitor.Problem(notFound, {.n = {pos}});
    return false;
  }
  if (e.header.nameUnits == 0) {
    w.visitor.Problem(TMsg::kNameLengthNull, {.n = {pos}});
    return false;
  }
  uint8_t rawName[2 * kMaxNameUnits];
  const size_t nameBytes = 2u * e.header.nameUnits;
  if (!ReadRecord(w, pos, rawName, nameBytes)) return false;
  TakeName(&e, e.pos, rawName);
  e.safe = w.visitor.NameAllowed(e.name);
  return true;
}

// Walks the file list of the section of w.path.
bool WalkFileList(TWalk& w, const TSectionHeader& section) {
  TEntryAt& e = w.entry;
  uint64_t pos = w.base + section.listOffset;
  uint64_t sum = 0;
  while (sum < section.listSize) {
    if (!UseEntry(w, pos)) return true;
    if (!ReadEntry(w, pos, DataID, TMsg::kNoDataId)) return false;
    sum += e.header.length;
    e.pad = EntryPad(sum);
    sum += e.pad;
    const uint64_t dataPos = w.base + e.header.offset;
    e.inImage = dataPos < w.end ? std::min<uint64_t>(e.header.size, w.end - dataPos) : 0;
    const uint64_t want = std::min<uint64_t>(e.header.size, w.contentsLeft);
    e.inImage = std::min(e.inImage, want);
    const uint64_t used = std::min(want, w.visitor.File(w.path, e, dataPos, want));
    w.contentsLeft -= used;
    if (!e.safe) {
      w.visitor.Problem(TMsg::kUnsafeName, {.path = e.name, .n = {pos}});
    } else {
      ++w.size.files;
      w.size.fileBytes += e.header.size;
    }
    pos = e.after + e.pad;
  }
  w.visitor.FileListEnd(w.path, sum);
  return true;
}

// Starts on the section at `sectionPos`, whose directory is w.path: reports
// it and walks its file list. Pushes a frame for its directory entries
// unless the section is damaged; false then.
bool EnterSection(TWalk& w, uint64_t sectionPos) {
  w.visited.insert(sectionPos);
  uint8_t raw[kSectionHeaderSize];
  if (!ReadRecord(w, sectionPos, raw, sizeof raw)) return false;
  TSectionHeader section = DecodeSectionHeader(raw);
  if (section.id != SectionID) {
    w.visitor.Problem(TMsg::kNoSectionId, {.n = {sectionPos + kSectionHeaderSize}});
    return false;
  }
  w.visitor.Section(w.path, sectionPos, section);
  if (section.listSize != 0 && !WalkFileList(w, section)) return false;
  w.stack.push_back({sectionPos, sectionPos + kSectionHeaderSize, kSectionHeaderSize,
                     kSectionHeaderSize, section.length, w.path.size()});
  return true;
}

void PopFrame(TWalk& w) {
  w.stack.pop_back();
  if (!w.stack.empty()) w.visitor.LeaveDirectory();
}

// Walks the next directory entry of the innermost section, entering its
// subdirectory's section when it has one. Pops the frame once it is done.
void StepSection(TWalk& w) {
  TFrame& frame = w.stack.back();
  w.path.resize(frame.pathLength);
  if (frame.sum >= frame.length) {
    w.visitor.SectionEnd(w.path, frame.end);
    PopFrame(w);
    return;
  }
  TEntryAt& e = w.entry;
  const uint64_t entryPos = frame.next;
  if (!UseEntry(w, entryPos) || !ReadEntry(w, entryPos, DirectoryID, TMsg::kNoDirectoryId)) {
    PopFrame(w);
    return;
  }
  frame.sum += e.header.length;
  frame.end = frame.sum;
  e.pad = EntryPad(frame.sum);
  frame.sum += e.pad;
  frame.next = e.after + e.pad;
  if (!e.safe) {
    w.visitor.Problem(TMsg::kUnsafeName, {.path = e.name, .n = {entryPos}});
    return;
  }
  w.path += e.name;
  w.path += '/';
  w.visitor.Directory(w.path, e);
  ++w.size.directories;
  const uint64_t childPos = w.base + e.header.offset;
  if (!HasSection(e.header)) {
    w.visitor.LeaveDirectory();  // stays empty
  } else if (w.visited.count(childPos) != 0) {
    w.visitor.Problem(TMsg::kSectionUsedTwice, {.n = {childPos}});
    w.visitor.LeaveDirectory();
  } else if (!EnterSection(w, childPos)) {  // may invalidate `frame`
    w.visitor.LeaveDirectory();
  }
}

}  // namespace

bool WalkImage(TReport& report, const std::string& imagePath, uint32_t startOffset, TImageVisitor& visitor) {
  TWalk w(visitor);
  TImageStart start{};
  start.reader = &w.reader;
  start.startOffset = startOffset;
  start.base = uint64_t{startOffset} + kImageHeaderSize;
  w.reader.file = OpenForRead(imagePath);
  if (w.reader.file == kNoHandle) {
    visitor.Problem(TMsg::kCannotOpenImage, {.path = imagePath, .reason = FailureReason(imagePath)});
    return false;
  }
  bool ok = false;
  const bool known = FileInfoOf(w.reader.file, &start.info);
  if (!known ||
      ReadImage(w.reader, startOffset, start.imageHeader, kImageHeaderSize) != kImageHeaderSize ||
      !ImageStartsAt(start.imageHeader, TImageProbe::kSignature)) {
    visitor.Problem(TMsg::kHeaderNotFound, {});
    // A device or a pipe may be endless, or cannot be read again.
    if (known && start.info.kind == TKind::kFile) PrintImageHints(report, w.reader.file);
    if (known && start.info.kind == TKind::kDirectory) Record(report, TMsg::kIsAFolder, {.path = imagePath});
  } else if (ReadImage(w.reader, start.base, start.volumeHeader, kVolumeHeaderSize) !=
             kVolumeHeaderSize) {
    visitor.Problem(TMsg::kIncorrectFile, {});
  } else {
    start.image = DecodeImageHeader(start.imageHeader);
    start.end = startOffset + ImageLength(start.image.bodySize);
    const TVolumeHeader& volume = start.volume = DecodeVolumeHeader(start.volumeHeader);
    if (visitor.PrintsLayout()) {
      PrintLayout(report, volume.dirAreaOffset, volume.dirAreaSize, volume.listAreaOffset, volume.listAreaSize,
                  uint64_t{volume.listAreaOffset} + volume.listAreaSize);
    }
    if (visitor.Start(start)) {
      // The contents handed out add up to no more than the image's own
      // size, whatever the file around it holds (a device tells no
      // length), and no more than the file: files whose contents overlap
      // must not turn a small image into gigabytes.
      const uint64_t imageSize = ImageLength(start.image.bodySize);
      w.contentsLeft = start.info.kind == TKind::kFile ? std::min(start.info.size, imageSize) : imageSize;
      w.end = start.end;
      w.base = start.base;
      EnterSection(w, w.base + volume.dirAreaOffset);
      while (!w.stack.empty()) StepSection(w);
      w.size.directories += 1;  // the root
      w.size.imageBytes = imageSize;
      w.size.end = start.end;
      NoteImageSize(report, w.size);
      ok = true;
    }
  }
  CloseFile(w.reader.file);
  return ok;
}
