#include "pack/target.h"

#include <algorithm>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "scan/scan.h"

namespace {

constexpr size_t kPiece = 256 * 1024;

enum class TBlank { kYes, kNo, kReadFailed };

// Whether the bytes from..to of `file` are all 0xFF or all 0x00; when not,
// `*bad` is the first byte that breaks it.
TBlank IsBlank(THandle file, uint64_t from, uint64_t to, uint64_t* bad) {
  if (from >= to) return TBlank::kYes;
  char first;
  if (ReadAt(file, from, &first, 1) != 1 || !FindOther(file, from, to, first == kErased ? kErased : '\0', bad))
    return TBlank::kReadFailed;
  return *bad == to ? TBlank::kYes : TBlank::kNo;
}

// Whether `file` (`size` bytes, not empty) holds an image and nothing else:
// zero bytes, then an image that ends where the file ends.
bool HoldsImageAlone(THandle file, uint64_t size, bool* readFailed) {
  uint64_t start = 0, end = 0;
  if (!FindOther(file, 0, size, '\0', &start)) {
    *readFailed = true;
    return false;
  }
  return start < size && ImageAt(file, start, TImageProbe::kSignature, &end) && end == size;
}

// Opens the regular file at `path` for reading, checked to be the file
// `named` that was found there. kNoHandle otherwise.
THandle OpenNamed(const std::string& path, const TFileInfo& named, uint64_t* size) {
  THandle file = OpenForRead(path);
  TFileInfo opened;
  if (file != kNoHandle && FileInfoOf(file, &opened) && opened.kind == TKind::kFile && opened.id == named.id) {
    *size = opened.size;
    return file;
  }
  CloseFile(file);
  return kNoHandle;
}

// The image that starts last before `start` in `file`, when blank bytes
// alone lie between its end and `start`: a new image at `start` would land
// in its room. False otherwise (and on a read error: the region check
// that follows reads the same bytes).
bool RoomOfEarlierImage(THandle file, uint64_t start, uint32_t* earlier) {
  bool found = false;
  uint64_t failedAt = 0;
  FindImages(file, start, kScanPiece, [&](uint32_t at) {
    *earlier = at;
    found = true;
  }, &failedAt);
  uint64_t end = 0;
  uint64_t bad = 0;
  return found && ImageAt(file, *earlier, TImageProbe::kHeadersAgree, &end) && end <= start &&
         IsBlank(file, end, start, &bad) == TBlank::kYes;
}

bool WriteFailed(const TImageTarget& t) {
  PrintError("; error: cannot write image [" + ShortPath(t.path) + "]");
  return false;
}

// Copies the old file's bytes from..to to the same place in the new one.
bool Keep(const TImageTarget& t, uint64_t from, uint64_t to) {
  if (to - from >= kLongCopy) FlushIfTerminal();
  uint64_t copied = 0;
  const TCopy result = CopyRange(t.old, from, t.file, from, to - from, &copied);
  if (result == TCopy::kWriteFailed) return WriteFailed(t);
  if (result == TCopy::kReadFailed || copied < to - from) {  // short: the dump shrank meanwhile
    PrintError("; error: cannot read image [" + ShortPath(t.path) + "]");
    return false;
  }
  return true;
}

// Fills the new file's bytes from..to with erased flash.
bool Erase(const TImageTarget& t, uint64_t from, uint64_t to) {
  if (from >= to) return true;
  const std::string erased(static_cast<size_t>(std::min<uint64_t>(to - from, kPiece)), kErased);
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - pos, kPiece));
    if (!WriteAt(t.file, pos, erased.data(), n)) return WriteFailed(t);
    pos += n;
  }
  return true;
}

// What the new file holds outside the image, from..to: the old dump's
// bytes, or erased flash in a new dump.
bool KeepOrErase(const TImageTarget& t, uint64_t from, uint64_t to) {
  if (from >= to) return true;
  return t.old != kNoHandle ? Keep(t, from, to) : Erase(t, from, to);
}

}  // namespace

TImageTarget::~TImageTarget() { AbortTarget(this); }

bool PrepareImageTarget(TImageTarget* t, const std::string& path, uint32_t start, uint32_t end) {
  t->path = path;
  t->start = start;
  t->end = end;
  const TFileInfo there = InfoOfPath(path, false);
  if (there.kind == TKind::kMissing || there.kind == TKind::kLink) return true;
  if (there.kind != TKind::kFile) {
    // A directory, device, FIFO or socket keeps its name.
    PrintError("; error: cannot create image [" + ShortPath(path) + "]" +
               Because(there.kind == TKind::kDirectory ? FailureReason(path) : ""));
    return false;
  }
  t->old = OpenNamed(path, there, &t->oldSize);
  bool readFailed = t->old == kNoHandle;
  if (!readFailed && (t->oldSize == 0 || HoldsImageAlone(t->old, t->oldSize, &readFailed))) return true;
  if (readFailed) {
    PrintError("; error: cannot read image [" + ShortPath(path) + "]");
  } else {
    // A dump, or any other file a slip of the keyboard named.
    PrintError("; error: not an image, not replaced [" + ShortPath(path) + "]");
    PrintLine("; hint: to write the image into this file, add -i");
  }
  return false;
}

bool PrepareDumpTarget(TImageTarget* t, const std::string& path, uint32_t start, uint32_t end) {
  t->path = path;
  t->start = start;
  t->end = end;
  t->intoDump = true;
  t->endGiven = end != 0;
  const TFileInfo named = InfoOfPath(path, false);
  if (named.kind == TKind::kMissing && end != 0) {
    t->oldSize = end;  // a new dump, erased flash around the image
    t->newDump = true;
    return true;
  }
  // The dump's own path: patching through a link would replace the link.
  if (named.kind == TKind::kFile) t->old = OpenNamed(path, named, &t->oldSize);
  if (t->old == kNoHandle) {
    PrintError("; error: cannot open image [" + ShortPath(path) + "]" + Because(FailureReason(path)));
    return false;
  }
  // One run at a time patches a dump; and the file locked must be the one
  // the path names still (another run may have replaced it meanwhile).
  TFileInfo locked;
  if (!LockExclusive(t->old) || !FileInfoOf(t->old, &locked) ||
      !(InfoOfPath(path, false).id == locked.id)) {
    PrintError("; error: image in use [" + ShortPath(path) + "]");
    return false;
  }
  // Without an end the region is the old image, so whatever lies after it
  // in the dump is never overrun.
  uint64_t imageEnd = 0;
  const bool hasImage = ImageAt(t->old, start, TImageProbe::kHeadersAgree, &imageEnd);
  if (t->end == 0 && !hasImage) {
    PrintError("; error: incorrect file or header not found");
    PrintImageHints(t->old);
    return false;
  }
  uint32_t earlier = 0;
  if (!hasImage && RoomOfEarlierImage(t->old, start, &earlier)) {
    PrintError("; error: no image at " + Bracketed(start) + "; the image at " + Bracketed(earlier) +
               " is followed by erased flash up to here");
    PrintLine("; hint: to replace that image, use -f 0x" + FormatHex(earlier));
    return false;
  }
  if (t->end == 0) t->end = imageEnd;
  if (t->end > t->oldSize) {
    PrintError("; error: incorrect filesize");
    PrintLine(std::string("; hint: ") + (!t->endGiven ? "the image at -f ends" : "-s ends") + " on " +
              Bracketed(t->end) + ", past the end of the dump on " + Bracketed(t->oldSize));
    return false;
  }
  // Only an image and erased flash may be written over: a typo in -f or -s
  // must not reach the firmware around the disk.
  uint64_t bad = 0;
  switch (IsBlank(t->old, hasImage && imageEnd <= t->end ? imageEnd : start, t->end, &bad)) {
    case TBlank::kYes:
      return true;
    case TBlank::kNo:
      PrintError("; error: region holds other data on " + Bracketed(bad));
      if (hasImage && imageEnd > t->end && bad < imageEnd)
        PrintLine("; hint: -s ends on " + Bracketed(t->end) + ", inside the image on " + Bracketed(start) +
                  ", which ends on " + Bracketed(imageEnd) + ": give -s 0x" + FormatHex(imageEnd) + " or more");
      return false;
    case TBlank::kReadFailed:
      PrintError("; error: cannot read image [" + ShortPath(path) + "]");
      return false;
  }
  return false;
}

bool OpenTarget(TImageTarget* t, uint64_t imageEnd) {
  if (t->end != 0 && imageEnd > t->end) {
    PrintError("; error: incorrect filesize");
    // Without -s the region is the old image: the room a user means may
    // run on, but is never taken without their word.
    const bool oldImageRoom = t->intoDump && !t->endGiven;
    const uint64_t erased = oldImageRoom && t->old != kNoHandle ? ErasedAfter(t->old, t->end, t->oldSize) : 0;
    if (erased > t->end) {
      PrintLine("; hint: erased flash runs to " + Bracketed(erased) + "; if Disk A ends there, add -s 0x" +
                FormatHex(erased));
    } else {
      PrintLine(oldImageRoom
                    ? "; hint: without -s the image may take only the old image's room; give -s where that room ends"
                    : "; hint: take files out of the folder, or give a larger -s");
    }
    return false;
  }
  t->file = CreateTempBeside(t->path, &t->tempPath);
  if (t->file == kNoHandle) {
    PrintError("; error: cannot create image [" + ShortPath(t->path) + "]" + Because(FailureReason(t->path)));
    return false;
  }
  ArmInterruptCleanup(t->tempPath);
  FlushIfTerminal();
  // Front to back: what goes before the image first.
  return !t->intoDump || KeepOrErase(*t, 0, t->start);
}

bool CommitTarget(TImageTarget* t, TReport* report, uint64_t imageEnd, bool written) {
  TReportScope scope(report);  // this step's lines join the run's report
  // A run whose report holds an error changes nothing: the image might
  // hold a file with no contents, or lack one.
  const bool walkFailed = !MayCommit(*report);
  bool ok = written || WriteFailed(*t);
  if (ok && !walkFailed) {
    ok = t->intoDump ? Erase(*t, imageEnd, t->end) && KeepOrErase(*t, t->end, t->oldSize) &&
                           (SetFileLength(t->file, t->oldSize) || WriteFailed(*t))
                     : SetFileLength(t->file, imageEnd) || WriteFailed(*t);
    // The old file's permissions and owner, once every write is done (a
    // write by a user other than root clears set-user-ID).
    ok = ok && (CarryPermissions(t->path, t->file) || WriteFailed(*t));
    // On disk before it takes the name: after a power cut the name holds
    // the old file or the whole new one, never an empty or partial file.
    ok = ok && (SyncFile(t->file) || WriteFailed(*t));
  }
  const THandle file = t->file;
  t->file = kNoHandle;
  if (!CloseFile(file) && ok && !walkFailed) ok = WriteFailed(*t);
  // All that is kept of the old file has been copied: it is let go before
  // its name is taken, as Windows replaces no file that is still open.
  CloseFile(t->old);
  t->old = kNoHandle;
  if (ok && walkFailed) {
    PrintMoreLikeThis();  // the verdict stays the last error line
    PrintError("; error: image not written [" + ShortPath(t->path) + "]");
    ok = false;
  }
  if (ok && !ReplaceFile(t->tempPath, t->path)) {
    PrintError("; error: cannot replace image [" + ShortPath(t->path) + "]" + Because(FailureReason(t->path)));
    ok = false;
  }
  if (!ok) {
    AbortTarget(t);
    return false;
  }
  DisarmInterruptCleanup();
  t->tempPath.clear();
  SyncDirectoryOf(t->path);  // and the name too
  if (t->newDump)
    PrintLine("; warning: [" + ShortPath(t->path) + "] did not exist: made a new erased dump of " +
              std::to_string(t->oldSize) + " bytes");
  return true;
}

void AbortTarget(TImageTarget* t) {
  if (t->file != kNoHandle) CloseFile(t->file);
  if (t->old != kNoHandle) CloseFile(t->old);
  t->file = t->old = kNoHandle;
  if (!t->tempPath.empty()) RunInterruptCleanup();  // removes the armed file
}
