// Every error, warning and hint the program gives, each written once, in
// one table: a message id stands for its severity and its wording. A
// finding is a message id with the values that fill its slots; the lines
// people read and the objects scripts read are both made from it here.
//
// The wording's slots:
//   {p}   the path (or name, or argument) the finding is about, shown as
//         ShortPath shows it; the wording puts the brackets around it
//   {P}   the same as " [path]" when there is one, nothing when not
//   {0}   the first number as "[0x..]" (also the finding's position,
//         unless the row names another),
//   {1}   {2} the second and third
//   {x0}  the first number as bare hexadecimal digits (for "-f 0x400")
//   {d0}  the first number in decimal
//   {t}   {u} words that vary (an option, an area, a command line)
//   {r}   ": " and the system's reason, or nothing when there is none
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TSeverity : uint8_t { kError, kWarning, kHint };

enum class TMsg : uint8_t {
  // The image file.
  kCannotOpenImage,
  kCannotReadImage,
  kCannotWriteImage,
  kCannotCreateImage,
  kCannotReplaceImage,
  kImageNotWritten,
  kNotAnImage,
  kImageInUse,
  kHeaderNotFound,
  kIncorrectFile,
  kIncorrectFilesize,
  kNoImageAt,
  kRegionHoldsData,
  kReadOn,
  kIsAFolder,
  kImageHeaderOn,
  kNoImageHeader,
  kAddInPlace,
  kUseEarlierImage,
  kImageEndsPastDump,
  kLimitEndsPastDump,
  kLimitInsideImage,
  kErasedFlashRunsTo,
  kOldImageRoom,
  kTakeFilesOut,
  kNewErasedDump,
  kBodyOver4GiB,
  kAreasDifferFromMeasure,
  // The walk of an image.
  kEntryUsedTwice,
  kNoDataId,
  kNoDirectoryId,
  kNoSectionId,
  kNameLengthNull,
  kUnsafeName,
  kSectionUsedTwice,
  kTruncatedFile,
  kMoreContentsThanImage,
  kPastImageEnd,
  // Checking an image.
  kShouldBe,
  kEntryShouldBe,
  kBodySizeAtLeast,
  kHeaderByte,
  kReservedHeaderByte,
  kImageEndsPastFile,
  kImageEndsPastLimit,
  kStoredEmpty,
  kHasNoSection,
  kNameUsedTwice,
  kDiffersInCase,
  kNameOutOfOrder,
  kNameWarnedOn,
  kBeginsWithDot,
  kPlacedOutside,
  kPlacedUnaligned,
  kPlacedTwice,
  kPlacedOutOfOrder,
  // Unpacking.
  kCannotCreateDirectory,
  kDirectoryChangedUnpacking,
  kNameUsedTwiceLost,
  kDiffers,
  kMoreFilesDiffer,
  kPackOrOverwrite,
  kCannotCreateFile,
  kCannotWriteFile,
  // Packing and comparing: the folder.
  kCannotOpenFile,
  kCannotReadFile,
  kFileChangedPacking,
  kFileChangedComparing,
  kCannotReadDirectory,
  kDirectoryChangedPacking,
  kDirectoryChangedComparing,
  kDirectoryLoop,
  kNameSkipped,
  kNameRefused,
  kNameWarned,
  kExplorerFile,
  kLinkToNothing,
  kCannotReadSkipped,
  kNotFileOrDirectory,
  kFileOver4GiB,
  kSectionOver65535,
  // The command line.
  kNeedsValue,
  kHasNoValue,
  kNumberOutOfRange,
  kNotANumber,
  kNumberReadAs,
  kUnknownArgument,
  kUnknownOption,
  kInPlaceNeedsPack,
  kOverwriteIsForUnpacking,
  kSlashedOption,
  kCommandMeant,
  kModeFirst,
  kPathsFirst,
  kNeedsImage,
  kOnlyOneArgument,
  kForgottenPack,
  kEmptyDirectoryName,
  kOutOfMemory,
  // The end of a run: lines of one message beyond the cap, counted.
  kMoreErrorsLikeThis,
  kMoreWarningsLikeThis,
  kCount
};

// The values of one finding's slots, as a call site gives them. The path
// is `path` followed by `name` (kept apart so that a long one is shortened
// without being joined first).
struct TFacts {
  std::string_view path = {};
  std::string_view name = {};
  uint64_t n[3] = {0, 0, 0};
  std::string_view text = {};
  std::string_view text2 = {};
  std::string_view reason = {};
};

// One finding as the report keeps it: its message and its values, the
// path already shortened as lines show it.
struct TFinding {
  TMsg id = TMsg::kCount;
  std::string path;
  uint64_t n[3] = {0, 0, 0};
  std::string text;
  std::string text2;
  std::string reason;
};

TFinding FindingOf(TMsg id, const TFacts& facts);

TSeverity SeverityOf(TMsg id);
// "error", "warning" or "hint".
std::string_view SeverityWord(TSeverity severity);

// The finding's wording with its slots filled: "cannot open image [a.bin]:
// no such file".
std::string MessageOf(const TFinding& f);
// Its kind: the wording up to its first ':', ',' or ';', without what
// stands in brackets (the path and the numbers), spaces single: "cannot
// open image".
std::string KindOf(const TFinding& f);
// Its file position: the first number, or the one the wording places it
// "on", when the wording shows numbers bracketed.
bool PositionOf(const TFinding& f, uint64_t* position);
