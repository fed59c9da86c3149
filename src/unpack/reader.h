// The walk of an image that unpacking, listing and checking share. It reads
// the headers, prints the layout, then goes through the tree depth-first
// like an unpack and tells a visitor what it meets: sections, file entries,
// directory entries and every problem, as findings of the message table. The
// visitor creates the files, prints the listing or checks the areas used;
// the walk itself never writes anything.
//
// Bounds that hold for any image, however damaged: each section is entered
// once and each entry used once, the nesting is walked on an explicit stack
// (any depth), entries are read through one window of the image, and the
// file contents handed out add up to no more than the image's own size
// (128 + the body size of its header) nor than the file holds, however
// the files' contents overlap. Contents that lie past the image's own end
// (start offset + 128 + the body size) are handed out too, within that
// total: a small image in a large sparse file never unpacks into more than
// it is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "ApiFunc/report.h"
#include "image/image.h"
#include "platform/platform.h"

// Entry headers and names are small and lie close together: they are served
// from windows of the image instead of one system call each. A walk goes
// back and forth between a section in the directory area and its file list
// in the file-list area, so each of the two keeps a window of its own.
struct TImageWindow {
  std::vector<uint8_t> bytes;
  uint64_t pos = 0;
  size_t length = 0;
};

struct TImageReader {
  THandle file = kNoHandle;
  TImageWindow windows[2];
  size_t lastUsed = 0;  // the other one is refilled on a miss
};

// Reads up to `n` bytes (at most 64 KiB) at `pos`; returns the count
// delivered, which is short only at the end of the image, or -1 on error.
int64_t ReadImage(TImageReader& r, uint64_t pos, uint8_t* dest, size_t n);

// The start of an image: its file and both headers.
struct TImageStart {
  TImageReader* reader;
  TFileInfo info;        // of the open image; a device or pipe's size tells nothing
  uint32_t startOffset;
  uint64_t base;         // file position of body offset 0
  uint8_t imageHeader[kImageHeaderSize];
  uint8_t volumeHeader[kVolumeHeaderSize];
  TImageHeader image;    // decoded from imageHeader
  uint64_t end;          // file position right after the image, by its body size
  TVolumeHeader volume;
};

// One entry as the walk met it. Its kind is the one its list or section
// needs and its name is not empty.
struct TEntryAt {
  uint64_t pos;           // file position of its header
  THeaderObject header;
  std::u16string units;   // the name as stored
  std::string name;       // the name on the host: UTF-8, up to the first zero unit
  uint64_t after;         // file position right after the name
  uint32_t pad;           // 2 when pad bytes follow by the running length, else 0
  uint64_t inImage;       // of the contents handed out, the bytes before the image's end
  bool safe;              // the visitor's NameAllowed(name)
};

// Reads the entry at `pos` of `r` into `*e` as the walk would, printing
// nothing: false when it cannot be read whole, is not of `kind` or has an
// empty name, where the walk reports a problem. Leaves e->pad and e->safe
// (the visitor's to judge) as they were.
bool PeekEntry(TImageReader& r, uint64_t pos, uint16_t kind, TEntryAt* e);

// The position of the entry after `e` in its list or section, whose entry
// lengths and pads add up to `*sum` before `e`, as the walk goes; adds `e`'s
// to `*sum`.
inline uint64_t NextEntry(const TEntryAt& e, uint64_t* sum) {
  *sum += e.header.length;
  const uint32_t pad = EntryPad(*sum);
  *sum += pad;
  return e.after + pad;
}

// Where an entry began, as its own length tells it: the position every line
// about an entry shows. 32-bit arithmetic when a damaged length would reach
// back past the start of the file.
inline uint64_t EntryStart(const TEntryAt& e) {
  return e.after >= e.header.length ? e.after - e.header.length
                                    : static_cast<uint32_t>(e.after - e.header.length);
}

// Of the `want` bytes of contents at `dataPos`, those an unpack would copy:
// what the image file holds from there (a device or a pipe tells no length,
// so all of them).
inline uint64_t CopyableBytes(const TImageStart& start, uint64_t dataPos, uint64_t want) {
  if (start.info.kind != TKind::kFile) return want;
  return start.info.size > dataPos ? std::min(want, start.info.size - dataPos) : 0;
}

// A directory entry leads to a section only with an offset and a size that
// holds at least a section header; otherwise it stands for an empty directory.
inline bool HasSection(const THeaderObject& e) { return e.offset != 0 && e.size >= kSectionHeaderSize; }

// What the walk tells. Paths are paths inside the image: "" for the root,
// else the names from the root down, each followed by "/". The calls come
// in the order of an unpack: a section, its file entries, then for each
// subdirectory entry Directory, that directory's own calls, LeaveDirectory.
class TImageVisitor {
 public:
  virtual ~TImageVisitor() = default;

  // Whether the walk prints the layout lines (a comparison does not).
  virtual bool PrintsLayout() const { return true; }

  // The headers were read and the layout printed. False ends the walk.
  virtual bool Start(const TImageStart& start) = 0;

  // A problem with the image: an error message of the table and its values.
  virtual void Problem(TMsg id, const TFacts& facts) = 0;

  // Whether an entry may have this name. The walk skips an entry whose
  // name fails (and everything below a directory), with the problem
  // TMsg::kUnsafeName. By default the rule of every system, so
  // that listing and checking give one verdict everywhere; an unpack takes
  // the host's.
  virtual bool NameAllowed(std::string_view name) const { return IsSafePosixName(name); }

  // The section of the directory `path` was read and carries its ID.
  virtual void Section(const std::string& path, uint64_t pos, const TSectionHeader& section) = 0;

  // A file entry of the directory `path`. Its contents are `size` bytes at
  // `dataPos`, of which the image can supply `want`; returns how many of
  // them were used (0 for an unsafe name). Using more than `entry.inImage`
  // of them is reported with ReportContentsCut. An unsafe name is reported right
  // after this call.
  virtual uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t dataPos,
                        uint64_t want) = 0;

  // The file list of the directory `path` was walked to its end; `walked`
  // is the entry lengths and pads it held.
  virtual void FileListEnd(const std::string& path, uint64_t walked) {
    (void)path;
    (void)walked;
  }

  // A subdirectory entry with a safe name; `path` is the subdirectory's.
  // Its section, when it has one, follows.
  virtual void Directory(const std::string& path, const TEntryAt& entry) = 0;

  // The entries of the section of the directory `path` were walked to its
  // end; `end` is where the last entry's name ends, counted from the
  // section's start (12 without entries).
  virtual void SectionEnd(const std::string& path, uint64_t end) {
    (void)path;
    (void)end;
  }

  // The directory of the latest Directory call not yet left is done.
  virtual void LeaveDirectory() = 0;
};

// Walks the image that starts at `startOffset` in `imagePath`, its layout
// lines, hints and size going to `report`. False, after the error, when
// the image cannot be opened, its headers cannot be read or the visitor's
// Start refuses; problems inside the tree go to the visitor and the walk
// goes on. When no image header is found in a plain file, the places where
// images start are given as hints. A walk that
// went through the tree notes the image's size (NoteImageSize): the files
// and directories with safe names it met, and the length of the image.
bool WalkImage(TReport& report, const std::string& imagePath, uint32_t startOffset, TImageVisitor& visitor);

// The problem of file contents of `size` bytes of which the image could
// supply `want` and `got` were used: kTruncatedFile when the image ended
// first, kMoreContentsThanImage when the contents already used add up to
// the length of the image, kCount when nothing was cut. Either line gives
// `got`. Contents used past the image's end (more than `entry.inImage`) are
// kPastImageEnd.
TMsg ShortContents(uint32_t size, uint64_t want, uint64_t got);
