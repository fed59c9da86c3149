#include "unpack/unpack.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"
#include "unpack/reader.h"

namespace {

// What the look at an existing target decided for one file entry of the
// image, in the order the walk meets them.
enum class TVerdict {
  kNew,      // nothing there: created, and only if nothing has the name by then
  kSame,     // a plain file with the image's contents: left untouched
  kDiffers,  // something else there: replaced only when asked to
  kHidden,   // a later entry of the directory has the same name and decides
};

struct TPlan {
  uint64_t entryPos;  // the entry it is for
  TVerdict verdict;
  TFileId id;         // kSame: the file found equal
  uint64_t size;      // kSame: its length
  size_t shown;       // kDiffers: its line among those shown, if it is
};

// Lines naming what differs: the first few, then a count.
constexpr size_t kDiffersShown = 20;
constexpr size_t kNotShown = SIZE_MAX;

constexpr size_t kComparePiece = 256 * 1024;

// Whether the file `file` holds exactly the `want` bytes at `pos` in the
// image (fewer where the image ends first), as an unpack would write them.
bool SameContents(THandle image, uint64_t pos, uint64_t want, THandle file, uint64_t fileSize,
                  std::vector<uint8_t>* a, std::vector<uint8_t>* b) {
  if (fileSize > want) return false;
  a->resize(kComparePiece);
  b->resize(kComparePiece);
  uint64_t done = 0;
  while (done < want) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kComparePiece, want - done));
    const int64_t got = ReadAt(image, pos + done, a->data(), n);
    if (got < 0) return false;
    const size_t have = static_cast<size_t>(got);
    if (have > 0 && (ReadAt(file, done, b->data(), have) != got || std::memcmp(a->data(), b->data(), have) != 0))
      return false;
    done += have;
    if (have < n) break;  // the image ends here: so would the unpacked file
  }
  return done == fileSize;
}

// The look at a target that already holds something, before anything is
// written: the walk of an unpack, comparing instead of creating. The
// layout is printed by this walk; problems of the image are left to the
// unpack's own walk, which meets them again.
class TTargetCheck : public TImageVisitor {
 public:
  TTargetCheck(TReport& report, const std::string& dirPath) : report_(report), path_(dirPath) {}
  ~TTargetCheck() override { CloseDirStack(&dirs_); }

  bool Start(const TImageStart& start) override {
    started_ = true;
    image_ = start.reader->file;
    // A target that cannot be opened is the unpack's to report.
    if (!OpenDirStack(&dirs_, path_, false)) dirs_.levels.assign(1, TDirLevel{});
    return true;
  }

  // Only a problem that stops the walk before it starts is printed here.
  void Problem(TMsg id, const TFacts& facts) override {
    if (!started_) Record(report_, id, facts);
  }

  bool NameAllowed(std::string_view name) const override { return IsSafeHostName(name); }

  void Section(const std::string&, uint64_t, const TSectionHeader&) override { listNames_.clear(); }

  uint64_t File(const std::string&, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    if (!entry.safe) return 0;
    TPlan plan{entry.pos, TVerdict::kNew, {}, 0, kNotShown};
    const TDirHandle dir = TopDir(dirs_);
    if (dir != kNoDir) {
      const TFileInfo there = InfoAt(dir, entry.name, false);
      if (there.kind == TKind::kFile && Equal(dir, entry.name, there, dataPos, want)) {
        plan = {entry.pos, TVerdict::kSame, there.id, there.size, kNotShown};
      } else if (there.kind != TKind::kMissing) {
        plan.verdict = TVerdict::kDiffers;
      }
    }
    // Of two entries with one name, the later is what an unpack leaves.
    auto [earlier, first] = listNames_.try_emplace(entry.name, plans.size());
    if (!first) {
      TPlan& hidden = plans[earlier->second];
      if (hidden.verdict == TVerdict::kDiffers) Uncount(hidden.shown);
      hidden.verdict = TVerdict::kHidden;
      earlier->second = plans.size();
    }
    if (plan.verdict == TVerdict::kDiffers) plan.shown = Count(ShortPath(path_, entry.name));
    plans.push_back(plan);
    return want;
  }

  void Directory(const std::string&, const TEntryAt& entry) override {
    const TDirHandle dir = TopDir(dirs_);
    const TKind kind = dir == kNoDir ? TKind::kMissing : InfoAt(dir, entry.name, false).kind;
    const bool present = kind == TKind::kDirectory && PushDir(&dirs_, entry.name, true);
    if (!present) PushDir(&dirs_, entry.name, false);
    // A folder that cannot be entered, or a file, link or device where the
    // image puts a folder.
    if (kind != TKind::kMissing && !present) Count(ShortPath(path_, entry.name));
    path_ += entry.name;
    path_ += kPathSeparator;
    listNames_.clear();
  }

  void LeaveDirectory() override {
    path_.resize(path_.size() - dirs_.levels.back().name.size() - 1);
    PopDir(&dirs_);
  }

  // Prints what differs, if anything: false then.
  bool Report() {
    uint64_t printed = 0;
    for (const std::string& shown : shown_) {
      if (shown.empty()) continue;  // hidden by a later entry of its name
      Record(report_, TMsg::kDiffers, {.path = shown});
      ++printed;
    }
    if (differing_ > printed) Record(report_, TMsg::kMoreFilesDiffer, {.n = {differing_ - printed}});
    if (differing_ == 0) return true;
    Record(report_, TMsg::kPackOrOverwrite);
    return false;
  }

  std::vector<TPlan> plans;  // one per file entry with a safe name, in the walk's order

 private:
  bool Equal(TDirHandle dir, const std::string& name, const TFileInfo& there, uint64_t dataPos, uint64_t want) {
    if (there.size > want) return false;
    const THandle file = OpenFileAt(dir, name);
    if (file == kNoHandle) return false;
    TFileInfo opened;
    const bool same = FileInfoOf(file, &opened) && opened.kind == TKind::kFile && opened.id == there.id &&
                      SameContents(image_, dataPos, want, file, opened.size, &a_, &b_);
    CloseFile(file);
    return same;
  }

  // Counts a path that differs; returns its place among those shown.
  size_t Count(std::string shown) {
    ++differing_;
    if (shown_.size() == kDiffersShown) return kNotShown;
    shown_.push_back(std::move(shown));
    return shown_.size() - 1;
  }

  // A differing entry turned out to be hidden by a later one of its name.
  void Uncount(size_t shown) {
    --differing_;
    if (shown != kNotShown) shown_[shown].clear();
  }

  TReport& report_;
  std::string path_;
  TDirStack dirs_;
  THandle image_ = kNoHandle;
  bool started_ = false;
  std::unordered_map<std::string, size_t> listNames_;  // of the file list being walked
  std::vector<std::string> shown_;
  uint64_t differing_ = 0;
  std::vector<uint8_t> a_, b_;
};

// The visitor that recreates the tree on the host. Everything that touches
// the target lives here: the host path being built, the open directories,
// which directories exist, and the creation of directories and files.
class TUnpacker : public TImageVisitor {
 public:
  // `plans`: what the look at an existing target decided, or nullptr for a
  // target that held nothing (its layout lines are then this walk's).
  TUnpacker(TReport& report, const std::string& dirPath, const std::vector<TPlan>* plans)
      : report_(report), path_(dirPath), plans_(plans) {}
  ~TUnpacker() override { CloseDirStack(&dirs_); }

  bool PrintsLayout() const override { return plans_ == nullptr; }

  bool Start(const TImageStart& start) override {
    if (!OpenTarget()) {
      std::string reason = FailureReason(path_);
      // A directory there now is one swapped in meanwhile: no reason of the
      // system's tells that.
      if (InfoOfPath(path_, false).kind == TKind::kDirectory) reason.clear();
      Record(report_, TMsg::kCannotCreateDirectory, {.path = path_, .reason = reason});
      return false;
    }
    image_ = start.reader->file;
    imageId_ = start.info.id;
    FlushIfTerminal(report_);
    return true;
  }

  void Problem(TMsg id, const TFacts& facts) override { Record(report_, id, facts); }

  // Only names this host can make as they stand.
  bool NameAllowed(std::string_view name) const override { return IsSafeHostName(name); }

  void Section(const std::string& path, uint64_t pos, const TSectionHeader& section) override {
    PrintEntry(report_, "; Extracting [" + ToConsoleText(ShortPath(LastDirName(path_))) + "] on " + Bracketed(pos) +
                   " length " + Bracketed(section.length),
               {path, true, section.length, pos, {}, 0});
  }

  uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    PrintEntry(report_, ";  [" + ToConsoleText(entry.name) + "] on " + Bracketed(EntryStart(entry)) + " length " +
                            Bracketed(entry.header.size),
               {EntriesAsData(report_) ? path + entry.name : std::string(), false, entry.header.size, EntryStart(entry), {}, 0});
    if (!entry.safe || TopDir(dirs_) == kNoDir) return 0;
    const TPlan* plan = NextPlan(entry.pos);
    if (plan != nullptr && !Planned(*plan, entry.name)) return plan->verdict == TVerdict::kSame ? want : 0;
    const bool onlyNew = plan != nullptr && plan->verdict != TVerdict::kDiffers;
    const uint64_t copied = ExtractFile(entry.name, dataPos, entry.header.size, want, onlyNew);
    if (copied > entry.inImage) Record(report_, TMsg::kPastImageEnd, {.path = path_, .name = entry.name});
    return copied;
  }

  // Makes the directory and enters it: the walk's levels and the open
  // directories are one stack. A level that could not be made or opened
  // is absent, and nothing is created below it.
  void Directory(const std::string&, const TEntryAt& entry) override {
    path_ += entry.name;
    const bool parentPresent = TopDir(dirs_) != kNoDir;
    const bool made = parentPresent && MakeDirectoryAt(TopDir(dirs_), entry.name) != TMakeDir::kFailed;
    // Made, but perhaps something else has the name now (a link, say).
    if (!PushDir(&dirs_, entry.name, made) && parentPresent)
      Record(report_, TMsg::kCannotCreateDirectory, {.path = path_});
    path_ += kPathSeparator;
  }

  // Returns to the parent directory. When it cannot be found again as the
  // directory it was (moved during the run), nothing more is created in it.
  void LeaveDirectory() override {
    path_.resize(path_.size() - dirs_.levels.back().name.size() - 1);
    if (!PopDir(&dirs_))
      Record(report_, TMsg::kDirectoryChangedUnpacking, {.path = path_});
  }

 private:
  // The plan for the entry at `entryPos`, in the walk's order; a plan that
  // does not match (the image changed since it was looked at) counts as
  // "nothing there". nullptr without plans.
  const TPlan* NextPlan(uint64_t entryPos) {
    if (plans_ == nullptr) return nullptr;
    static const TPlan kUnplanned{0, TVerdict::kNew, {}, 0, kNotShown};
    if (nextPlan_ < plans_->size() && (*plans_)[nextPlan_].entryPos == entryPos) return &(*plans_)[nextPlan_++];
    return &kUnplanned;
  }

  // Whether the file `name` is written as `plan` says; false when it is to
  // be left alone (after an error line when it changed since it was looked
  // at).
  bool Planned(const TPlan& plan, const std::string& name) {
    switch (plan.verdict) {
      case TVerdict::kNew:
      case TVerdict::kDiffers:
        return true;
      case TVerdict::kHidden:
        Record(report_, TMsg::kNameUsedTwiceLost, {.path = path_, .name = name});
        return false;
      case TVerdict::kSame: {
        const TFileInfo now = InfoAt(TopDir(dirs_), name, false);
        if (now.kind == TKind::kFile && now.id == plan.id && now.size == plan.size) return false;
        if (now.kind == TKind::kMissing) return true;  // removed meanwhile: made again
        Record(report_, TMsg::kDiffers, {.path = path_, .name = name});
        return false;
      }
    }
    return false;
  }

  // Opens the target, making it first when it is not there. Only a target
  // that was there may be reached through links (the user named it so): a
  // target this run makes is made inside its parent and opened there as
  // the directory made, since another user may swap it for a link between
  // its making and its opening. Every level below it is opened without
  // following links.
  bool OpenTarget() {
    std::string parent, name;
    if (InfoOfPath(path_, true).kind != TKind::kDirectory && SplitLastComponent(path_, &parent, &name)) {
      // A name the host would read as a device, or cut (Windows), is made
      // nowhere.
      if (!IsSafeHostName(name)) return false;
      const TDirHandle up = OpenDirectory(parent);
      if (up == kNoDir) return false;
      TDirHandle made = kNoDir;
      const TMakeDir result = MakeDirectoryAndOpen(up, name, &made);
      CloseDirectory(up);
      if (result == TMakeDir::kCreated) return made != kNoDir && OpenDirStackAt(&dirs_, made, false);
      if (result == TMakeDir::kFailed) return false;
    }
    return OpenDirStack(&dirs_, path_, false);
  }

  // Creates the file `name` in the innermost directory with `want` of its
  // `size` bytes of contents from `dataPos` in the image; returns the count
  // copied. A file already there is rewritten in place when it has no
  // other name, else replaced by a new one: nothing is written through to
  // another name. With `onlyNew` (the look at the target found nothing
  // there) a file that appeared since is left alone, unless this run made
  // it.
  uint64_t ExtractFile(const std::string& name, uint64_t dataPos, uint32_t size, uint64_t want, bool onlyNew) {
    TCreated created;
    THandle out = kNoHandle;
    bool existed = false;
    if (onlyNew) {
      out = CreateNewFileAt(TopDir(dirs_), name, &existed);
      if (existed && createdFiles_.count(InfoAt(TopDir(dirs_), name, false).id) == 0) {
        Record(report_, TMsg::kDiffers, {.path = path_, .name = name});
        return 0;
      }
    }
    if (out == kNoHandle && (!onlyNew || existed)) out = CreateFileAt(TopDir(dirs_), name, imageId_, &created);
    if (out == kNoHandle) {
      Record(report_, TMsg::kCannotCreateFile,
             {.path = path_, .name = name, .reason = FailureReasonAt(TopDir(dirs_), name)});
      return 0;
    }
    if (created.replaced && createdFiles_.count(created.replacedId) != 0)
      Record(report_, TMsg::kNameUsedTwiceLost, {.path = path_, .name = name});
    TFileInfo info;
    if (created.inPlace) {
      createdFiles_.insert(created.replacedId);
    } else if (FileInfoOf(out, &info)) {
      createdFiles_.insert(info.id);
    }
    if (size >= kLongCopy) FlushIfTerminal(report_);
    uint64_t copied = 0;
    TCopy result = CopyRange(image_, dataPos, out, 0, want, &copied);
    // An old file rewritten in place is cut after the copy, never emptied
    // before it: ext4, among others, writes a file truncated to zero back
    // to disk when it is closed, a wait for the disk on every file.
    if (created.inPlace && created.oldSize > copied && !SetFileLength(out, copied) &&
        result == TCopy::kDone)
      result = TCopy::kWriteFailed;
    if (!CloseFile(out) && result == TCopy::kDone) result = TCopy::kWriteFailed;
    if (result == TCopy::kReadFailed) {
      Record(report_, TMsg::kReadOn, {.n = {dataPos + copied}});
    } else if (result == TCopy::kWriteFailed) {
      Record(report_, TMsg::kCannotWriteFile, {.path = path_, .name = name});
    } else if (const TMsg cut = ShortContents(size, want, copied); cut != TMsg::kCount) {
      Record(report_, cut, {.path = path_, .name = name, .n = {copied}});
    }
    return copied;
  }

  TReport& report_;
  std::string path_;  // of the directory being filled, ending in a separator
  const std::vector<TPlan>* plans_;
  size_t nextPlan_ = 0;
  TDirStack dirs_;    // the directories of the walk, the target's first
  THandle image_ = kNoHandle;
  TFileId imageId_;
  // Files this run created: a later entry landing on one of them (the same
  // name twice, or names one file system does not tell apart) loses the
  // earlier contents, which the user must hear about.
  std::unordered_set<TFileId, TFileIdHash> createdFiles_;
};

// Whether `dirPath` holds anything: only then is it looked at before an
// unpack.
bool HoldsAnything(const std::string& dirPath) {
  if (InfoOfPath(dirPath, true).kind != TKind::kDirectory) return false;
  const TDirHandle dir = OpenDirectory(dirPath);
  if (dir == kNoDir) return true;  // cannot tell: look
  std::vector<TDirEntry> entries;
  const bool empty = ListDirectory(dir, &entries) && entries.empty();
  CloseDirectory(dir);
  return !empty;
}

}  // namespace

bool UnpackImage(TReport& report, const std::string& imagePath, const std::string& dirPath, uint32_t startOffset,
                 bool overwrite) {
  if (!HoldsAnything(dirPath)) {
    TUnpacker unpacker(report, dirPath, nullptr);
    return WalkImage(report, imagePath, startOffset, unpacker);
  }
  TTargetCheck check(report, dirPath);
  if (!WalkImage(report, imagePath, startOffset, check)) return false;
  if (!overwrite && !check.Report()) return false;
  TUnpacker unpacker(report, dirPath, &check.plans);
  return WalkImage(report, imagePath, startOffset, unpacker);
}
