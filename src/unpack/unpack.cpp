#include "unpack/unpack.h"

#include <algorithm>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "platform/platform.h"
#include "unpack/reader.h"

namespace {

// The visitor that recreates the tree on the host. Everything that touches
// the target lives here: the host path being built, which directories
// exist, and the creation of directories and files.
class TUnpacker : public TImageVisitor {
 public:
  explicit TUnpacker(const std::string& dirPath) : path_(dirPath) {}

  bool Start(const TImageStart& start) override {
    if (MakeDirectory(path_) == TMakeDir::kFailed && !IsDirectory(path_)) {
      PrintError("; error: cannot create directory [" + path_ + "]");
      return false;
    }
    image_ = start.reader->file;
    imageId_ = start.info.id;
    dirs_.push_back({path_.size(), true});
    FlushIfTerminal();
    return true;
  }

  void Problem(std::string_view line) override { PrintError(line); }

  void Section(const std::string&, uint64_t pos, const TSectionHeader& section) override {
    PrintLine("; Extracting [" + ToConsoleText(LastDirName(path_)) + "] on " + Bracketed(pos) +
              " length " + Bracketed(section.length));
  }

  uint64_t File(const std::string&, const TEntryAt& entry, uint64_t dataPos, uint64_t want) override {
    PrintLine(";  [" + ToConsoleText(entry.name) + "] on " + Bracketed(EntryStart(entry)) +
              " length " + Bracketed(entry.header.size));
    if (!entry.safe || !dirs_.back().created) return 0;
    return ExtractFile(path_ + entry.name, dataPos, entry.header.size, want);
  }

  void Directory(const std::string&, const TEntryAt& entry) override {
    path_ += entry.name;
    bool created = false;
    if (dirs_.back().created) {
      created = MakeDirectory(path_) != TMakeDir::kFailed;
      if (!created) PrintError("; error: cannot create directory [" + path_ + "]");
    }
    path_ += '/';
    dirs_.push_back({path_.size(), created});
  }

  void LeaveDirectory() override {
    dirs_.pop_back();
    path_.resize(dirs_.back().pathLength);
  }

 private:
  // Creates the file at `path` with `want` of its `size` bytes of contents
  // from `dataPos` in the image; returns the count copied. A file already
  // there is overwritten in place and then cut to the new length. Emptying
  // it first would cost more than the copy: ext4, among others, writes a
  // file that was truncated to zero back to disk as soon as it is closed,
  // and doing that for every file turns unpacking into a long series of
  // waits for the disk.
  uint64_t ExtractFile(const std::string& path, uint64_t dataPos, uint32_t size, uint64_t want) {
    THandle out = OpenForOverwrite(path);
    if (out == kNoHandle) {
      PrintError("; error: cannot create file [" + path + "]");
      return 0;
    }
    TFileInfo info;
    if (!FileInfoOf(out, &info) || !info.plain || info.id == imageId_) {
      CloseFile(out);
      PrintError("; error: cannot create file [" + path + "]");
      return 0;
    }
    if (size >= kLongCopy) FlushIfTerminal();
    uint64_t copied = 0;
    TCopy result = CopyRange(image_, dataPos, out, 0, want, &copied);
    if (info.size > copied && !SetFileLength(out, copied) && result == TCopy::kDone)
      result = TCopy::kWriteFailed;
    if (result == TCopy::kReadFailed) {
      PrintError("; error: read on " + Bracketed(dataPos + copied));
    } else if (result == TCopy::kWriteFailed) {
      PrintError("; error: cannot write file [" + path + "]");
    } else if (std::string line = ShortContentsLine(path, size, want, copied); !line.empty()) {
      PrintError(line);
    }
    CloseFile(out);
    return copied;
  }

  // One directory being filled: its path is the first `pathLength` bytes of
  // path_; `created` tells whether it exists on the host.
  struct TTargetDir {
    size_t pathLength;
    bool created;
  };

  std::string path_;  // of the directory being filled, ending in "/"
  std::vector<TTargetDir> dirs_;
  THandle image_ = kNoHandle;
  TFileId imageId_;
};

}  // namespace

bool UnpackImage(const std::string& imagePath, const std::string& dirPath,
                 uint32_t startOffset) {
  TUnpacker unpacker(dirPath);
  return WalkImage(imagePath, startOffset, unpacker);
}
