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
    MakeDirectory(path_);  // it may exist, and may be a link the user named
    if (!OpenDirStack(&dirs_, path_, true)) {
      PrintError("; error: cannot create directory [" + path_ + "]");
      return false;
    }
    image_ = start.reader->file;
    imageId_ = start.info.id;
    targets_.push_back({path_.size(), true, false});
    FlushIfTerminal();
    return true;
  }

  void Problem(std::string_view line) override { PrintError(line); }

  // Only names this host can make as they stand.
  bool NameAllowed(std::string_view name) const override { return IsSafeHostName(name); }

  // A subdirectory's section was found: its directory is entered.
  void Section(const std::string&, uint64_t pos, const TSectionHeader& section) override {
    if (targets_.size() > 1) {
      TTargetDir& dir = targets_.back();
      const size_t parentLength = targets_[targets_.size() - 2].pathLength;
      const std::string name = path_.substr(parentLength, dir.pathLength - parentLength - 1);
      dir.entered = true;
      if (!PushDir(&dirs_, name, dir.created) && dir.created) {
        // Made, but something else has the name now (a link, say).
        PrintError("; error: cannot create directory [" + path_ + "]");
        dir.created = false;
      }
    }
    PrintLine("; Extracting [" + ToConsoleText(LastDirName(path_)) + "] on " + Bracketed(pos) +
              " length " + Bracketed(section.length));
  }

  uint64_t File(const std::string&, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    PrintLine(";  [" + ToConsoleText(entry.name) + "] on " + Bracketed(EntryStart(entry)) +
              " length " + Bracketed(entry.header.size));
    if (!entry.safe || !targets_.back().created) return 0;
    return ExtractFile(entry.name, dataPos, entry.header.size, want);
  }

  void Directory(const std::string&, const TEntryAt& entry) override {
    path_ += entry.name;
    bool created = false;
    if (targets_.back().created) {
      created = MakeDirectoryAt(TopDir(dirs_), entry.name) != TMakeDir::kFailed;
      if (!created) PrintError("; error: cannot create directory [" + path_ + "]");
    }
    path_ += kPathSeparator;
    targets_.push_back({path_.size(), created, false});
  }

  // Returns to the parent directory. When it cannot be found again as the
  // directory it was (moved during the run), nothing more is created in it.
  void LeaveDirectory() override {
    const bool entered = targets_.back().entered;
    targets_.pop_back();
    TTargetDir& parent = targets_.back();
    path_.resize(parent.pathLength);
    if (entered && !PopDir(&dirs_) && parent.created) {
      PrintError("; error: directory changed while unpacking [" + path_ + "]");
      parent.created = false;
    }
  }

 private:
  // Creates the file `name` in the innermost directory with `want` of its
  // `size` bytes of contents from `dataPos` in the image; returns the count
  // copied. A file already there is rewritten in place when it has no
  // other name, else replaced by a new one: nothing is written through to
  // another name.
  uint64_t ExtractFile(const std::string& name, uint64_t dataPos, uint32_t size, uint64_t want) {
    const std::string path = path_ + name;
    TCreated created;
    THandle out = CreateFileAt(TopDir(dirs_), name, imageId_, &created);
    if (out == kNoHandle) {
      PrintError("; error: cannot create file [" + path + "]");
      return 0;
    }
    if (created.replaced && createdFiles_.count(created.replacedId) != 0)
      PrintError("; error: name used twice, earlier contents lost [" + path + "]");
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
      PrintError("; error: cannot write file [" + path + "]");
    } else if (std::string line = ShortContentsLine(path, size, want, copied); !line.empty()) {
      PrintError(line);
    }
    return copied;
  }

  // A directory of the walk: its host path is the first `pathLength` bytes
  // of path_; `created` tells whether it exists on the host, `entered`
  // whether its section was reached and it was pushed on dirs_.
  struct TTargetDir {
    size_t pathLength;
    bool created;
    bool entered;
  };

  std::string path_;  // of the directory being filled, ending in a separator
  std::vector<TTargetDir> targets_;
  TDirStack dirs_;    // the open directories, the target's first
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
