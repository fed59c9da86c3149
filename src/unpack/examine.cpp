#include "unpack/examine.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <unordered_set>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/upcase.h"
#include "unpack/reader.h"

namespace {

// A directory path inside the image as the lines show it: "/" for the root,
// a long one shortened.
std::string Shown(const std::string& path) { return path.empty() ? "/" : ToConsoleText(ShortPath(path)); }

// The file or directory at `path` as a finding names it: "/" for the root.
std::string_view About(const std::string& path) { return path.empty() ? std::string_view("/") : path; }

// What listing and checking share: an error count, and the file contents
// judged the way an unpack would find them, without reading them.
class TExaminer : public TImageVisitor {
 public:
  explicit TExaminer(TReport& report) : report_(report) {}

  bool Start(const TImageStart& start) override {
    start_ = start;
    return true;
  }

  void Problem(TMsg id, const TFacts& facts) override { Error(id, facts); }

  bool Clean() const { return errors_ == 0; }

 protected:
  void Error(TMsg id, const TFacts& facts) {
    ++errors_;
    Record(report_, id, facts);
  }

  // The bytes of contents an unpack would copy for `entry`: what the image
  // file holds from `dataPos`, at most `want`. Reports a file cut short or
  // read past the image's end; `path` is its path in the image.
  uint64_t Contents(const std::string& path, const TEntryAt& entry, uint64_t dataPos, uint64_t want) {
    if (!entry.safe) return 0;
    const uint64_t got = CopyableBytes(start_, dataPos, want);
    if (const TMsg cut = ShortContents(entry.header.size, want, got); cut != TMsg::kCount)
      Error(cut, {.path = path, .n = {got}});
    if (got > entry.inImage) Error(TMsg::kPastImageEnd, {.path = path});
    return got;
  }

  TReport& report_;
  TImageStart start_{};

 private:
  uint64_t errors_ = 0;
};

class TLister : public TExaminer {
 public:
  using TExaminer::TExaminer;

  void Section(const std::string& path, uint64_t pos, const TSectionHeader& section) override {
    ListDirectory(path, pos, section.length);
  }

  uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    const std::string file = ShortPath(path, entry.name);
    PrintEntry(report_, ";  [" + ToConsoleText(file) + "] on " + Bracketed(EntryStart(entry)) + " length " +
                            Bracketed(entry.header.size),
               {EntriesAsData(report_) ? path + entry.name : std::string(), false, entry.header.size, EntryStart(entry), {}, 0});
    return Contents(file, entry, dataPos, want);
  }

  // A directory without a section of its own is listed with what its entry
  // says, so that every directory of the image shows.
  void Directory(const std::string& path, const TEntryAt& entry) override {
    if (!HasSection(entry.header)) ListDirectory(path, start_.base + entry.header.offset, entry.header.size);
  }

  void LeaveDirectory() override {}

 private:
  void ListDirectory(const std::string& path, uint64_t pos, uint64_t length) {
    PrintEntry(report_, "; Directory [" + Shown(path) + "] on " + Bracketed(pos) + " length " + Bracketed(length),
               {path, true, length, pos, {}, 0});
  }
};

// One of the three areas of the body, as offsets in the body.
struct TArea {
  const char* name;
  uint64_t begin;
  uint64_t end;
};

// A directory being checked.
struct TDirCheck {
  uint64_t entryPos = 0;       // its entry in the parent's section (not for the root)
  uint32_t entrySize = 0;      // the section length that entry gives
  uint64_t sectionPos = 0;
  TSectionHeader section{};
  // The names met, for a name used twice or differing only in case from
  // another (upper-cased units). A directory may hold millions of files,
  // which in a sound image come in the writer's order: there a name used
  // twice or differing only in case would lie next to the one before it.
  // Once enough files have come in that order, the names of the section's
  // subdirectories are read ahead and, while the order holds, of the files
  // only those are kept that a subdirectory may have too.
  std::unordered_set<std::string> names;
  std::unordered_set<std::u16string> upperNames;
  size_t filesInOrder = 0;  // files so far, each plain and after the one before; kNotInOrder once not
  bool keepingFew = false;  // only the names of files a subdirectory may have are kept
  std::unordered_set<std::string> subdirNames;
  std::unordered_set<std::u16string> subdirUpper;
  std::u16string lastFileUpper;  // of lastFile
  std::u16string lastFile, lastDir;  // for the writer's order
};

constexpr size_t kNotInOrder = SIZE_MAX;
// Files in order before only a few names are kept: reading a section's
// subdirectory names ahead (at most 4,096) costs no more than they did.
constexpr size_t kFilesBeforeKeepingFew = 4096;

std::u16string Upper(std::u16string_view units) {
  std::u16string upper(units);
  for (char16_t& unit : upper) unit = UpcaseUnit(unit);
  return upper;
}

// Whether a name's UTF-8 form tells its units: no zero unit and no unpaired
// surrogate. Two such names are one on the host only when their units are.
bool IsPlain(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u == 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

class TChecker : public TExaminer {
 public:
  TChecker(TReport& report, uint32_t maxEnd) : TExaminer(report), maxEnd_(maxEnd) {}

  bool Start(const TImageStart& start) override {
    TExaminer::Start(start);
    const TVolumeHeader& v = start.volume;
    const uint32_t bodySize = start.image.bodySize;
    CheckHeaderBytes(start);
    if (v.dirAreaOffset != kVolumeHeaderSize)
      ShouldBe({}, "directory area offset", v.dirAreaOffset, kVolumeHeaderSize, start.base + kVolumeDirOffsetField);
    const uint64_t listAreaOffset = uint64_t{v.dirAreaOffset} + v.dirAreaSize;
    if (v.listAreaOffset != listAreaOffset)
      ShouldBe({}, "file-list area offset", v.listAreaOffset, listAreaOffset, start.base + kVolumeListOffsetField);
    if (v.bodySize != bodySize) ShouldBe({}, "body size", v.bodySize, bodySize, start.base + kVolumeBodySizeField);
    const uint64_t dataAreaOffset = uint64_t{v.listAreaOffset} + v.listAreaSize;
    if (bodySize < dataAreaOffset) {
      Error(TMsg::kBodySizeAtLeast,
            {.n = {bodySize, dataAreaOffset, uint64_t{start.startOffset} + kImageBodySizeField}});
    }
    const uint64_t imageEnd = start.end;
    if (start.info.kind == TKind::kFile && imageEnd > start.info.size) {
      Error(TMsg::kImageEndsPastFile, {.n = {imageEnd, start.info.size}});
    }
    if (maxEnd_ != 0 && imageEnd > maxEnd_) {
      Error(TMsg::kImageEndsPastLimit, {.n = {imageEnd, maxEnd_}});
    }
    dirArea_ = {"directory area", v.dirAreaOffset, uint64_t{v.dirAreaOffset} + v.dirAreaSize};
    listArea_ = {"file-list area", v.listAreaOffset, dataAreaOffset};
    dataArea_ = {"data area", dataAreaOffset, bodySize};
    nextSection_ = dirArea_.begin;
    nextList_ = listArea_.begin;
    nextData_ = dataArea_.begin;
    dirs_.emplace_back();
    return true;
  }

  void Section(const std::string& path, uint64_t pos, const TSectionHeader& section) override {
    TDirCheck& dir = dirs_.back();
    dir.sectionPos = pos;
    dir.section = section;
    Place(path, "section", pos, std::max<uint64_t>(section.length, kSectionHeaderSize), dirArea_,
          &nextSection_);
    if (dirs_.size() > 1 && dir.entrySize != section.length)
      ShouldBe(About(path), "size", dir.entrySize, section.length, dir.entryPos + kEntrySizeField);
    if (section.listSize != 0) {
      Place(path, "file list", start_.base + section.listOffset, section.listSize, listArea_, &nextList_);
    } else if (section.listOffset != 0) {
      ShouldBe(About(path), "file-list offset", section.listOffset, 0, pos + kSectionListOffsetField);
    }
  }

  uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    if (path.size() + entry.name.size() <= 1024) {  // shown whole: no new string for each file
      file_.assign(path).append(entry.name);
    } else {
      file_ = ShortPath(path, entry.name);
    }
    CheckEntry(file_, entry);
    if (entry.safe) CheckName(file_, entry, false);
    // Length 0 at offset 0 is the mark the writer leaves for a file it
    // could not read: it holds no contents, and the user should hear of it.
    if (entry.header.size != 0 || entry.header.offset != 0) {
      Place(file_, "contents", dataPos, entry.header.size, dataArea_, &nextData_);
    } else {
      Record(report_, TMsg::kStoredEmpty, {.path = file_, .n = {entry.pos}});
    }
    return Contents(file_, entry, dataPos, want);
  }

  void FileListEnd(const std::string& path, uint64_t walked) override {
    const TDirCheck& dir = dirs_.back();
    if (walked != dir.section.listSize)
      ShouldBe(About(path), "file-list size", dir.section.listSize, walked, dir.sectionPos + kSectionListSizeField);
  }

  void Directory(const std::string& path, const TEntryAt& entry) override {
    CheckEntry(path, entry);
    CheckName(path, entry, true);
    if (!HasSection(entry.header))
      Error(TMsg::kHasNoSection, {.path = About(path), .n = {entry.pos}});
    TDirCheck& dir = dirs_.emplace_back();
    dir.entryPos = entry.pos;
    dir.entrySize = entry.header.size;
  }

  void SectionEnd(const std::string& path, uint64_t end) override {
    const TDirCheck& dir = dirs_.back();
    if (end != dir.section.length)
      ShouldBe(About(path), "section length", dir.section.length, end, dir.sectionPos);
  }

  void LeaveDirectory() override { dirs_.pop_back(); }

 private:
  // "WHAT [got] should be [want] on [pos]", after the path in the image
  // when the value is an entry's.
  void ShouldBe(std::string_view path, std::string_view what, uint64_t got, uint64_t want, uint64_t pos) {
    Error(path.empty() ? TMsg::kShouldBe : TMsg::kEntryShouldBe, {.path = path, .n = {got, want, pos}, .text = what});
  }

  // The headers hold fixed bytes, which a reader may rely on, and reserved
  // ones, which the writer leaves zero. The first byte of each kind that
  // differs in each header is reported.
  void CheckHeaderBytes(const TImageStart& start) {
    TImageHeader imageHeader = InitImageHeader();
    imageHeader.bodySize = start.image.bodySize;
    uint8_t image[kImageHeaderSize], volume[kVolumeHeaderSize];
    EncodeImageHeader(imageHeader, image);
    EncodeVolumeHeader(start.volume, volume);
    auto imageReserved = [](size_t i) { return i >= kImageReservedFrom; };
    auto volumeReserved = [](size_t i) {
      return (i >= kVolumeReservedFrom && i < kVolumeBodySizeField) || i >= kVolumeReservedAfter;
    };
    CompareBytes(start.imageHeader, image, kImageHeaderSize, start.startOffset, imageReserved);
    CompareBytes(start.volumeHeader, volume, kVolumeHeaderSize, start.base, volumeReserved);
  }

  template <typename Reserved>
  void CompareBytes(const uint8_t* got, const uint8_t* want, size_t n, uint64_t pos, Reserved reserved) {
    bool fixedSeen = false, reservedSeen = false;
    for (size_t i = 0; i < n; ++i) {
      if (got[i] == want[i]) continue;
      const TFacts facts{.n = {got[i], want[i], pos + i}};
      if (reserved(i) && !reservedSeen) {
        reservedSeen = true;
        Record(report_, TMsg::kReservedHeaderByte, facts);
      } else if (!reserved(i) && !fixedSeen) {
        fixedSeen = true;
        Error(TMsg::kHeaderByte, facts);
      }
    }
  }

  // Checks what an entry holds beyond its kind and name.
  void CheckEntry(const std::string& path, const TEntryAt& entry) {
    const uint32_t length = EntryLength(entry.header.nameUnits);
    if (entry.header.length != length)
      ShouldBe(About(path), "entry length", entry.header.length, length, entry.pos);
    if (entry.header.tag != EntryTag)
      ShouldBe(About(path), "tag", entry.header.tag, EntryTag, entry.pos + kEntryTagField);
    uint8_t pad[2];
    if (entry.pad != 0 && ReadImage(*start_.reader, entry.after, pad, 2) == 2 &&
        DecodeFixed16(pad) != 0xFFFF) {
      ShouldBe(About(path), "pad", DecodeFixed16(pad), 0xFFFF, entry.after);
    }
  }

  // Checks an entry's name against the others of its directory.
  void CheckName(const std::string& path, const TEntryAt& entry, bool isDir) {
    TDirCheck& dir = dirs_.back();
    bool caseTwin = false;
    if (!Remember(dir, entry, isDir, &caseTwin)) {
      Error(TMsg::kNameUsedTwice, {.path = About(path), .n = {entry.pos}});
      return;
    }
    if (caseTwin) {
      Record(report_, TMsg::kDiffersInCase, {.path = About(path), .n = {entry.pos}});
    }
    // Linux file systems hold names of up to 255 bytes; an image name may
    // take up to 765 in UTF-8. Said alike on every system.
    if (entry.name.size() > kMaxLinuxNameBytes) {
      Record(report_, TMsg::kNameWarnedOn, {.path = About(path), .n = {entry.pos}, .text = kNameTooLongForLinux});
    }
    std::u16string& last = isDir ? dir.lastDir : dir.lastFile;
    if (!last.empty() && CompareNames(last, entry.units) > 0)
      Record(report_, TMsg::kNameOutOfOrder, {.path = About(path), .n = {entry.pos}});
    last = entry.units;
    // The walk has refused what no system takes; an unpack on Windows
    // refuses these too.
    if (!IsSafeWindowsName(entry.name))
      Record(report_, TMsg::kNameWarnedOn, {.path = About(path), .n = {entry.pos}, .text = kNameNotForWindows});
    if (!entry.name.empty() && entry.name[0] == '.')
      Record(report_, TMsg::kBeginsWithDot, {.path = About(path), .n = {entry.pos}});
  }

  // Records the name of `entry` in `dir`: false when it has the name already,
  // `*caseTwin` true when it has one that differs only in case.
  bool Remember(TDirCheck& dir, const TEntryAt& entry, bool isDir, bool* caseTwin) {
    std::u16string upper = Upper(entry.units);
    // CompareNames(lastFile, units) < 0, from the upper-cased units at hand.
    auto afterLastFile = [&] {
      const int c = dir.lastFileUpper.compare(upper);
      return c < 0 || (c == 0 && dir.lastFile.compare(entry.units) < 0);
    };
    if (!isDir && dir.keepingFew) {
      if (IsPlain(entry.units) && afterLastFile()) {
        *caseTwin = upper == dir.lastFileUpper;
        if (dir.subdirNames.count(entry.name) != 0) dir.names.insert(entry.name);
        if (dir.subdirUpper.count(upper) != 0) dir.upperNames.insert(upper);
        dir.lastFileUpper = std::move(upper);
        return true;
      }
      RecallFiles(dir, entry.pos);
    }
    const bool inOrder = !isDir && dir.filesInOrder != kNotInOrder && IsPlain(entry.units) &&
                         (dir.lastFile.empty() || afterLastFile());
    if (!dir.names.insert(entry.name).second) {
      dir.filesInOrder = kNotInOrder;
      return false;
    }
    if (!isDir) {
      dir.lastFileUpper.assign(upper);
      if (!inOrder) {
        dir.filesInOrder = kNotInOrder;
      } else if (++dir.filesInOrder == kFilesBeforeKeepingFew && ReadSubdirNames(dir)) {
        dir.keepingFew = true;
      }
    }
    *caseTwin = !dir.upperNames.insert(std::move(upper)).second;
    return true;
  }

  // The order is gone: the names of the files before the one at `stopPos`
  // are read again, and all names are kept from now on.
  void RecallFiles(TDirCheck& dir, uint64_t stopPos) {
    dir.keepingFew = false;
    dir.filesInOrder = kNotInOrder;
    TEntryAt e;
    uint64_t sum = 0;
    for (uint64_t pos = start_.base + dir.section.listOffset;
         pos < stopPos && PeekEntry(*start_.reader, pos, DataID, &e); pos = NextEntry(e, &sum)) {
      if (!NameAllowed(e.name)) continue;  // the walk skipped it
      dir.names.insert(e.name);
      dir.upperNames.insert(Upper(e.units));
    }
  }

  // Reads ahead the names of the subdirectories in `dir`'s section, every
  // entry the walk may meet there. False when there could be more than a
  // section holds.
  bool ReadSubdirNames(TDirCheck& dir) {
    TEntryAt e;
    uint64_t sum = kSectionHeaderSize;
    uint64_t pos = dir.sectionPos + kSectionHeaderSize;
    for (uint32_t n = 0; sum < dir.section.length; ++n) {
      if (n > kMaxSectionLength / 16) return false;
      if (!PeekEntry(*start_.reader, pos, DirectoryID, &e)) break;  // the walk stops there too
      dir.subdirNames.insert(e.name);
      dir.subdirUpper.insert(Upper(e.units));
      pos = NextEntry(e, &sum);
    }
    return true;
  }

  // Checks where the `what` of `path` lies, `size` bytes at file position
  // `pos`: inside `area`, on a multiple of 4 from the body, on no byte used
  // before, and, while the image has no error, where the writer would have
  // put it (`*next`), which then moves past it.
  void Place(const std::string& path, const char* what, uint64_t pos, uint64_t size, const TArea& area,
             uint64_t* next) {
    const uint64_t at = pos - start_.base;
    const uint64_t span = AlignUp4(size);
    if (at < area.begin || at + span > area.end)
      Error(TMsg::kPlacedOutside, {.path = About(path), .n = {pos}, .text = what, .text2 = area.name});
    if (at % 4 != 0) Error(TMsg::kPlacedUnaligned, {.path = About(path), .n = {pos}, .text = what});
    if (uint64_t twice = 0; !Use(at, span, &twice))
      Error(TMsg::kPlacedTwice, {.path = About(path), .n = {start_.base + twice}, .text = what});
    // After an error the walk may have skipped what lay between: the order
    // tells nothing more.
    if (at != *next && Clean())
      Record(report_, TMsg::kPlacedOutOfOrder, {.path = About(path), .n = {pos}, .text = what});
    *next = at + span;
  }

  // Records the body bytes [at, at + size) as used. False, with the first
  // of them used before in `*twice`, when some were.
  bool Use(uint64_t at, uint64_t size, uint64_t* twice) {
    if (size == 0) return true;
    uint64_t begin = at, end = at + size;
    auto next = used_.upper_bound(at);
    if (next != used_.begin() && std::prev(next)->second > at) {
      *twice = at;
      return false;
    }
    if (next != used_.end() && next->first < end) {
      *twice = next->first;
      return false;
    }
    // Runs that touch are merged: a sound image keeps three.
    if (next != used_.end() && next->first == end) {
      end = next->second;
      next = used_.erase(next);
    }
    if (next != used_.begin() && std::prev(next)->second == begin) {
      std::prev(next)->second = end;
    } else {
      used_.emplace_hint(next, begin, end);
    }
    return true;
  }

  const uint32_t maxEnd_;
  std::string file_;  // the path of the file entry being checked, as shown
  TArea dirArea_{}, listArea_{}, dataArea_{};
  uint64_t nextSection_ = 0, nextList_ = 0, nextData_ = 0;  // where the writer puts the next one
  std::map<uint64_t, uint64_t> used_;  // runs of body bytes used: start -> end
  std::vector<TDirCheck> dirs_;        // the directories being walked, root first
};

}  // namespace

bool ListImage(TReport& report, const std::string& imagePath, uint32_t startOffset) {
  TLister lister(report);
  return WalkImage(report, imagePath, startOffset, lister) && lister.Clean();
}

bool CheckImage(TReport& report, const std::string& imagePath, uint32_t startOffset, uint32_t maxEnd) {
  TChecker checker(report, maxEnd);
  return WalkImage(report, imagePath, startOffset, checker) && checker.Clean();
}
