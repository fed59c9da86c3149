#include "unpack/unpack.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"
#include "unpack/reader.h"

namespace {

// The visitor that recreates the tree on the host. Everything that touches
// the target lives here: the host path being built, the open directories,
// which directories exist, and the creation of directories and files.
class TUnpacker : public TImageVisitor {
 public:
  explicit TUnpacker(const std::string& dirPath) : path_(dirPath) {}
  ~TUnpacker() override { CloseDirStack(&dirs_); }

  bool Start(const TImageStart& start) override {
    if (!OpenTarget()) {
      PrintError("; error: cannot create directory [" + ShortPath(path_) + "]");
      return false;
    }
    image_ = start.reader->file;
    imageId_ = start.info.id;
    FlushIfTerminal();
    return true;
  }

  void Problem(std::string_view line) override { PrintError(line); }

  // Only names this host can make as they stand.
  bool NameAllowed(std::string_view name) const override { return IsSafeHostName(name); }

  void Section(const std::string&, uint64_t pos, const TSectionHeader& section) override {
    PrintLine("; Extracting [" + ToConsoleText(ShortPath(LastDirName(path_))) + "] on " +
              Bracketed(pos) + " length " + Bracketed(section.length));
  }

  uint64_t File(const std::string&, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    PrintLine(";  [" + ToConsoleText(entry.name) + "] on " + Bracketed(EntryStart(entry)) +
              " length " + Bracketed(entry.header.size));
    if (!entry.safe || TopDir(dirs_) == kNoDir) return 0;
    const uint64_t copied = ExtractFile(entry.name, dataPos, entry.header.size, want);
    if (copied > entry.inImage) PrintError(PastEndLine(ShortPath(path_, entry.name), entry, copied));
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
      PrintError("; error: cannot create directory [" + ShortPath(path_) + "]");
    path_ += kPathSeparator;
  }

  // Returns to the parent directory. When it cannot be found again as the
  // directory it was (moved during the run), nothing more is created in it.
  void LeaveDirectory() override {
    path_.resize(path_.size() - dirs_.levels.back().name.size() - 1);
    if (!PopDir(&dirs_))
      PrintError("; error: directory changed while unpacking [" + ShortPath(path_) + "]");
  }

 private:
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
  // another name.
  uint64_t ExtractFile(const std::string& name, uint64_t dataPos, uint32_t size, uint64_t want) {
    TCreated created;
    THandle out = CreateFileAt(TopDir(dirs_), name, imageId_, &created);
    if (out == kNoHandle) {
      PrintError("; error: cannot create file [" + ShortPath(path_, name) + "]");
      return 0;
    }
    if (created.replaced && createdFiles_.count(created.replacedId) != 0)
      PrintError("; error: name used twice, earlier contents lost [" + ShortPath(path_, name) + "]");
    TFileInfo info;
    if (created.inPlace) {
      createdFiles_.insert(created.replacedId);
    } else if (FileInfoOf(out, &info)) {
      createdFiles_.insert(info.id);
    }
    if (size >= kLongCopy) FlushIfTerminal();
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
      PrintError("; error: read on " + Bracketed(dataPos + copied));
    } else if (result == TCopy::kWriteFailed) {
      PrintError("; error: cannot write file [" + ShortPath(path_, name) + "]");
    } else if (copied < size) {
      PrintError(ShortContentsLine(ShortPath(path_, name), size, want, copied));
    }
    return copied;
  }

  std::string path_;  // of the directory being filled, ending in a separator
  TDirStack dirs_;    // the directories of the walk, the target's first
  THandle image_ = kNoHandle;
  TFileId imageId_;
  // Files this run created: a later entry landing on one of them (the same
  // name twice, or names one file system does not tell apart) loses the
  // earlier contents, which the user must hear about.
  std::unordered_set<TFileId, TFileIdHash> createdFiles_;
};

}  // namespace

bool UnpackImage(const std::string& imagePath, const std::string& dirPath,
                 uint32_t startOffset) {
  TUnpacker unpacker(dirPath);
  return WalkImage(imagePath, startOffset, unpacker);
}
