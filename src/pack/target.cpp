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

bool WriteFailed(TReport& r, const TImageTarget& t) {
  Record(r, TMsg::kCannotWriteImage, {.path = t.path});
  return false;
}

// Copies the old file's bytes from..to to the same place in the new one.
bool Keep(TReport& r, const TImageTarget& t, uint64_t from, uint64_t to) {
  if (to - from >= kLongCopy) FlushIfTerminal(r);
  uint64_t copied = 0;
  const TCopy result = CopyRange(t.old, from, t.file, from, to - from, &copied);
  if (result == TCopy::kWriteFailed) return WriteFailed(r, t);
  if (result == TCopy::kReadFailed || copied < to - from) {  // short: the dump shrank meanwhile
    Record(r, TMsg::kCannotReadImage, {.path = t.path});
    return false;
  }
  return true;
}

// Fills the new file's bytes from..to with erased flash.
bool Erase(TReport& r, const TImageTarget& t, uint64_t from, uint64_t to) {
  if (from >= to) return true;
  const std::string erased(static_cast<size_t>(std::min<uint64_t>(to - from, kPiece)), kErased);
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - pos, kPiece));
    if (!WriteAt(t.file, pos, erased.data(), n)) return WriteFailed(r, t);
    pos += n;
  }
  return true;
}

// What the new file holds outside the image, from..to: the old dump's
// bytes, or erased flash in a new dump.
bool KeepOrErase(TReport& r, const TImageTarget& t, uint64_t from, uint64_t to) {
  if (from >= to) return true;
  return t.old != kNoHandle ? Keep(r, t, from, to) : Erase(r, t, from, to);
}

}  // namespace

TImageTarget::~TImageTarget() { AbortTarget(this); }

bool PrepareImageTarget(TReport& r, TImageTarget* t, const std::string& path, uint32_t start, uint32_t end) {
  t->path = path;
  t->start = start;
  t->end = end;
  const TFileInfo there = InfoOfPath(path, false);
  if (there.kind == TKind::kMissing || there.kind == TKind::kLink) return true;
  if (there.kind != TKind::kFile) {
    // A directory, device, FIFO or socket keeps its name.
    Record(r, TMsg::kCannotCreateImage,
           {.path = path, .reason = there.kind == TKind::kDirectory ? FailureReason(path) : ""});
    return false;
  }
  t->old = OpenNamed(path, there, &t->oldSize);
  bool readFailed = t->old == kNoHandle;
  if (!readFailed && (t->oldSize == 0 || HoldsImageAlone(t->old, t->oldSize, &readFailed))) return true;
  if (readFailed) {
    Record(r, TMsg::kCannotReadImage, {.path = path});
  } else {
    // A dump, or any other file a slip of the keyboard named.
    Record(r, TMsg::kNotAnImage, {.path = path});
    Record(r, TMsg::kAddInPlace);
  }
  return false;
}

bool PrepareDumpTarget(TReport& r, TImageTarget* t, const std::string& path, uint32_t start, uint32_t end) {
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
    Record(r, TMsg::kCannotOpenImage, {.path = path, .reason = FailureReason(path)});
    return false;
  }
  // One run at a time patches a dump; and the file locked must be the one
  // the path names still (another run may have replaced it meanwhile).
  TFileInfo locked;
  if (!LockExclusive(t->old) || !FileInfoOf(t->old, &locked) ||
      !(InfoOfPath(path, false).id == locked.id)) {
    Record(r, TMsg::kImageInUse, {.path = path});
    return false;
  }
  // Without an end the region is the old image, so whatever lies after it
  // in the dump is never overrun.
  uint64_t imageEnd = 0;
  const bool hasImage = ImageAt(t->old, start, TImageProbe::kHeadersAgree, &imageEnd);
  if (t->end == 0 && !hasImage) {
    Record(r, TMsg::kHeaderNotFound);
    PrintImageHints(r, t->old);
    return false;
  }
  uint32_t earlier = 0;
  if (!hasImage && RoomOfEarlierImage(t->old, start, &earlier)) {
    Record(r, TMsg::kNoImageAt, {.n = {start, earlier}});
    Record(r, TMsg::kUseEarlierImage, {.n = {earlier}});
    return false;
  }
  if (t->end == 0) t->end = imageEnd;
  if (t->end > t->oldSize) {
    Record(r, TMsg::kIncorrectFilesize);
    Record(r, t->endGiven ? TMsg::kLimitEndsPastDump : TMsg::kImageEndsPastDump, {.n = {t->end, t->oldSize}});
    return false;
  }
  // Only an image and erased flash may be written over: a typo in -f or -s
  // must not reach the firmware around the disk.
  uint64_t bad = 0;
  switch (IsBlank(t->old, hasImage && imageEnd <= t->end ? imageEnd : start, t->end, &bad)) {
    case TBlank::kYes:
      return true;
    case TBlank::kNo:
      Record(r, TMsg::kRegionHoldsData, {.n = {bad}});
      if (hasImage && imageEnd > t->end && bad < imageEnd)
        Record(r, TMsg::kLimitInsideImage, {.n = {t->end, start, imageEnd}});
      return false;
    case TBlank::kReadFailed:
      Record(r, TMsg::kCannotReadImage, {.path = path});
      return false;
  }
  return false;
}

bool OpenTarget(TReport& r, TImageTarget* t, uint64_t imageEnd) {
  if (t->end != 0 && imageEnd > t->end) {
    Record(r, TMsg::kIncorrectFilesize);
    // Without -s the region is the old image: the room a user means may
    // run on, but is never taken without their word.
    const bool oldImageRoom = t->intoDump && !t->endGiven;
    const uint64_t erased = oldImageRoom && t->old != kNoHandle ? ErasedAfter(t->old, t->end, t->oldSize) : 0;
    if (erased > t->end) {
      Record(r, TMsg::kErasedFlashRunsTo, {.n = {erased}});
    } else {
      Record(r, oldImageRoom ? TMsg::kOldImageRoom : TMsg::kTakeFilesOut);
    }
    return false;
  }
  t->file = CreateTempBeside(t->path, &t->tempPath);
  if (t->file == kNoHandle) {
    Record(r, TMsg::kCannotCreateImage, {.path = t->path, .reason = FailureReason(t->path)});
    return false;
  }
  ArmInterruptCleanup(t->tempPath);
  FlushIfTerminal(r);
  // Front to back: what goes before the image first.
  return !t->intoDump || KeepOrErase(r, *t, 0, t->start);
}

bool CommitTarget(TImageTarget* t, TReport* report, uint64_t imageEnd, bool written) {
  TReport& r = *report;
  // A run whose report holds an error changes nothing: the image might
  // hold a file with no contents, or lack one.
  const bool walkFailed = !MayCommit(r);
  bool ok = written || WriteFailed(r, *t);
  if (ok && !walkFailed) {
    ok = t->intoDump ? Erase(r, *t, imageEnd, t->end) && KeepOrErase(r, *t, t->end, t->oldSize) &&
                           (SetFileLength(t->file, t->oldSize) || WriteFailed(r, *t))
                     : SetFileLength(t->file, imageEnd) || WriteFailed(r, *t);
    // The old file's permissions and owner, once every write is done (a
    // write by a user other than root clears set-user-ID).
    ok = ok && (CarryPermissions(t->path, t->file) || WriteFailed(r, *t));
    // On disk before it takes the name: after a power cut the name holds
    // the old file or the whole new one, never an empty or partial file.
    ok = ok && (SyncFile(t->file) || WriteFailed(r, *t));
  }
  const THandle file = t->file;
  t->file = kNoHandle;
  if (!CloseFile(file) && ok && !walkFailed) ok = WriteFailed(r, *t);
  // All that is kept of the old file has been copied: it is let go before
  // its name is taken, as Windows replaces no file that is still open.
  CloseFile(t->old);
  t->old = kNoHandle;
  if (ok && walkFailed) {
    PrintMoreLikeThis(r);  // the verdict stays the last error line
    Record(r, TMsg::kImageNotWritten, {.path = t->path});
    ok = false;
  }
  if (ok && !ReplaceFile(t->tempPath, t->path)) {
    Record(r, TMsg::kCannotReplaceImage, {.path = t->path, .reason = FailureReason(t->path)});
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
    Record(r, TMsg::kNewErasedDump, {.path = t->path, .n = {t->oldSize}});
  return true;
}

void AbortTarget(TImageTarget* t) {
  if (t->file != kNoHandle) CloseFile(t->file);
  if (t->old != kNoHandle) CloseFile(t->old);
  t->file = t->old = kNoHandle;
  if (!t->tempPath.empty()) RunInterruptCleanup();  // removes the armed file
}
