/*
 * Turns a message id and its slot values into the text people and scripts see. One constant table
 * holds each message's severity, its wording and which number marks its position, and a
 * compile-time check keeps the rows in id order so that an id indexes its row directly. FindingOf
 * captures a call site's values once, with the path already shortened. MessageOf, KindOf and
 * PositionOf then each walk the row's wording, and FillSlot decides for all of them what each
 * {slot} becomes, so one slot is read the same way by every reader.
 */
#include "ApiFunc/messages.h"

#include "ApiFunc/ApiFunc.h"

namespace {

// One row of the table. Most rows leave `at` at 0, so the first number is the position. The
// "should be" rows give 2, because there the position is the third number, the one after "on".
struct TMessage {
  TMsg id;  // its place in the table, checked at compile time
  TSeverity severity;
  std::string_view wording;
  // Which number is the finding's file position, when the wording shows
  // it: the first, unless the wording places the finding "on" a later one.
  uint8_t at = 0;
};

constexpr TSeverity E = TSeverity::kError;
constexpr TSeverity W = TSeverity::kWarning;
constexpr TSeverity H = TSeverity::kHint;

// There must be exactly one row for each TMsg, in the enum's order. A row that is added, dropped
// or moved fails the static_assert below. In a slot name, a last character from 0 to 2 picks the
// number, so {x0} and {d0} both read n[0].
constexpr TMessage kMessages[] = {
    {TMsg::kCannotOpenImage, E, "cannot open image [{p}]{r}"},
    {TMsg::kCannotReadImage, E, "cannot read image [{p}]"},
    {TMsg::kCannotWriteImage, E, "cannot write image [{p}]"},
    {TMsg::kCannotCreateImage, E, "cannot create image [{p}]{r}"},
    {TMsg::kCannotReplaceImage, E, "cannot replace image [{p}]{r}"},
    {TMsg::kImageNotWritten, E, "image not written [{p}]"},
    {TMsg::kNotAnImage, E, "not an image, not replaced [{p}]"},
    {TMsg::kImageInUse, E, "image in use [{p}]"},
    {TMsg::kHeaderNotFound, E, "incorrect file or header not found{P}"},
    {TMsg::kIncorrectFile, E, "incorrect file"},
    {TMsg::kIncorrectFilesize, E, "incorrect filesize"},
    {TMsg::kNoImageAt, E, "no image at {0}; the image at {1} is followed by erased flash up to here"},
    {TMsg::kRegionHoldsData, E, "region holds other data on {0}"},
    {TMsg::kReadOn, E, "read on {0}"},
    {TMsg::kIsAFolder, H, "[{p}] is a folder, not an image file"},
    {TMsg::kImageHeaderOn, H, "image header on {0}, use -f 0x{x0}"},
    {TMsg::kNoImageHeader, H, "no image header in the file"},
    {TMsg::kAddInPlace, H, "to write the image into this file, add -i"},
    {TMsg::kUseEarlierImage, H, "to replace that image, use -f 0x{x0}"},
    {TMsg::kImageEndsPastDump, H, "the image at -f ends on {0}, past the end of the dump on {1}"},
    {TMsg::kLimitEndsPastDump, H, "-s ends on {0}, past the end of the dump on {1}"},
    {TMsg::kLimitInsideImage, H, "-s ends on {0}, inside the image on {1}, which ends on {2}: give -s 0x{x2} or more"},
    {TMsg::kErasedFlashRunsTo, H, "erased flash runs to {0}; if Disk A ends there, add -s 0x{x0}"},
    {TMsg::kOldImageRoom, H, "without -s the image may take only the old image's room; give -s where that room ends"},
    {TMsg::kTakeFilesOut, H, "take files out of the folder, or give a larger -s"},
    {TMsg::kNewErasedDump, W, "[{p}] did not exist: made a new erased dump of {d0} bytes"},
    {TMsg::kBodyOver4GiB, E, "image body over 4 GiB [{p}]"},
    {TMsg::kAreasDifferFromMeasure, E, "image areas differ from their measure [{p}]"},

    {TMsg::kEntryUsedTwice, E, "entry already extracted on {0}"},
    {TMsg::kNoDataId, E, "not found data ID on {0}"},
    {TMsg::kNoDirectoryId, E, "not found directory ID on {0}"},
    {TMsg::kNoSectionId, E, "not found section ID on {0}"},
    {TMsg::kNameLengthNull, E, "length name is NULL on {0}"},
    {TMsg::kUnsafeName, E, "unsafe name skipped [{p}] on {0}"},
    {TMsg::kSectionUsedTwice, E, "section already extracted on {0}"},
    {TMsg::kTruncatedFile, E, "truncated file [{p}] length {0}"},
    {TMsg::kMoreContentsThanImage, E, "more file contents than the image holds, truncated [{p}] length {0}"},
    {TMsg::kPastImageEnd, E, "file contents past the end of the image [{p}]"},

    {TMsg::kShouldBe, E, "{t} {0} should be {1} on {2}", 2},
    {TMsg::kEntryShouldBe, E, "[{p}] {t} {0} should be {1} on {2}", 2},
    {TMsg::kBodySizeAtLeast, E, "body size {0} should be at least {1} on {2}", 2},
    {TMsg::kHeaderByte, E, "header byte {0} should be {1} on {2}", 2},
    {TMsg::kReservedHeaderByte, W, "reserved header byte {0} should be {1} on {2}", 2},
    {TMsg::kImageEndsPastFile, E, "image ends on {0} past the end of the file on {1}"},
    {TMsg::kImageEndsPastLimit, E, "image ends on {0} past the limit {1}"},
    {TMsg::kStoredEmpty, W, "[{p}] stored empty at offset 0, its file was not read on {0}"},
    {TMsg::kHasNoSection, E, "[{p}] has no section on {0}"},
    {TMsg::kNameUsedTwice, E, "[{p}] name used twice on {0}"},
    {TMsg::kDiffersInCase, W, "[{p}] differs only in case from another name on {0}"},
    {TMsg::kNameOutOfOrder, W, "[{p}] out of the writer's order on {0}"},
    {TMsg::kNameWarnedOn, W, "[{p}] {t} on {0}"},
    {TMsg::kBeginsWithDot, W, "[{p}] begins with a dot, a pack leaves it out on {0}"},
    {TMsg::kPlacedOutside, E, "[{p}] {t} outside the {u} on {0}"},
    {TMsg::kPlacedUnaligned, E, "[{p}] {t} not on a multiple of 4 on {0}"},
    {TMsg::kPlacedTwice, E, "[{p}] {t} on bytes used before on {0}"},
    {TMsg::kPlacedOutOfOrder, W, "[{p}] {t} out of the writer's order on {0}"},

    {TMsg::kCannotCreateDirectory, E, "cannot create directory [{p}]{r}"},
    {TMsg::kDirectoryChangedUnpacking, E, "directory changed while unpacking [{p}]"},
    {TMsg::kNameUsedTwiceLost, E, "name used twice, earlier contents lost [{p}]"},
    {TMsg::kDiffers, E, "[{p}] differs from the image, not replaced"},
    {TMsg::kMoreFilesDiffer, E, "and {d0} more files differ"},
    {TMsg::kPackOrOverwrite, H, "to pack this folder into the image, add -p; to replace these files with the image's, add -o"},
    {TMsg::kCannotCreateFile, E, "cannot create file [{p}]{r}"},
    {TMsg::kCannotWriteFile, E, "cannot write file [{p}]"},

    {TMsg::kCannotOpenFile, E, "cannot open file [{p}]{r}"},
    {TMsg::kCannotReadFile, E, "cannot read file [{p}]"},
    {TMsg::kFileChangedPacking, E, "file changed while packing [{p}]"},
    {TMsg::kFileChangedComparing, E, "file changed while comparing [{p}]"},
    {TMsg::kCannotReadDirectory, E, "cannot read directory [{p}]"},
    {TMsg::kDirectoryChangedPacking, E, "directory changed while packing [{p}]"},
    {TMsg::kDirectoryChangedComparing, E, "directory changed while comparing [{p}]"},
    {TMsg::kDirectoryLoop, W, "directory loop, packed empty [{p}]"},
    {TMsg::kNameSkipped, E, "{t}, skipped [{p}]"},
    {TMsg::kNameRefused, E, "{t} [{p}]"},
    {TMsg::kNameWarned, W, "[{p}] {t}"},
    {TMsg::kExplorerFile, W, "[{p}] is made by Windows Explorer; packed"},
    {TMsg::kLinkToNothing, W, "link to nothing, skipped [{p}]"},
    {TMsg::kCannotReadSkipped, E, "cannot read, skipped [{p}]"},
    {TMsg::kNotFileOrDirectory, W, "not a file or directory, skipped [{p}]"},
    {TMsg::kFileOver4GiB, E, "file of 4 GiB or more [{p}]"},
    {TMsg::kSectionOver65535, E, "directory section over 65535 bytes [{p}]"},

    {TMsg::kNeedsValue, E, "{t} needs a value"},
    {TMsg::kHasNoValue, W, "{t} has no value"},
    {TMsg::kNumberOutOfRange, E, "number out of range [{p}]"},
    {TMsg::kNotANumber, E, "not a number [{p}]"},
    {TMsg::kNumberReadAs, W, "number read as {0} from [{p}]"},
    {TMsg::kUnknownArgument, E, "unknown argument [{p}]"},
    {TMsg::kUnknownOption, W, "unknown option ignored [{p}]"},
    {TMsg::kInPlaceNeedsPack, E, "-i needs -p"},
    {TMsg::kOverwriteIsForUnpacking, E, "-o is for unpacking"},
    {TMsg::kSlashedOption, E, "options start with -, not / [{p}]"},
    {TMsg::kCommandMeant, H, "{t}"},
    {TMsg::kModeFirst, E, "-l and -c come first: {t}"},
    {TMsg::kPathsFirst, E, "the folder and the image come first: {t}"},
    {TMsg::kNeedsImage, E, "{t} needs an image: rivlet {t} full.bin"},
    {TMsg::kOnlyOneArgument, E, "only one argument [{p}]: rivlet needs a folder and an image, as in rivlet DiskA full.bin"},
    {TMsg::kForgottenPack, H, "to pack the folder into a new image, add -p: {t}"},
    {TMsg::kEmptyDirectoryName, E, "empty directory name"},
    {TMsg::kOutOfMemory, E, "out of memory"},

    {TMsg::kMoreErrorsLikeThis, E, "and {d0} more like this"},
    {TMsg::kMoreWarningsLikeThis, W, "and {d0} more like this"},
};

// The row count must equal kCount, and row i must carry id i. Only then may MessageFor index by id
// without a search.
constexpr bool InOrder() {
  if (std::size(kMessages) != static_cast<size_t>(TMsg::kCount)) return false;
  for (size_t i = 0; i < std::size(kMessages); ++i)
    if (static_cast<size_t>(kMessages[i].id) != i) return false;
  return true;
}
static_assert(InOrder(), "one row a message id, in the order of the ids");

// Direct index into the table, which relies on InOrder. The id must be a real message, below
// kCount.
const TMessage& MessageFor(TMsg id) { return kMessages[static_cast<size_t>(id)]; }

// What the slot at `slot` (just after its '{') fills in: its value, and
// whether it shows in brackets (then a kind leaves it out).
struct TSlot {
  std::string value;
  bool bracketed = false;
  size_t end = 0;  // just after its '}'
};

// Reads the slot name between '{' and the next '}'. A final digit selects n[0..2]; any other name
// gets 0 and does not use it. The one-letter names p, P, t, u and r are tested first, so only the
// bare digits reach the size()==1 case. Example: n[0] = 1024 gives "[0x400]" for {0}, "400" for
// {x0} and "1024" for {d0}.
TSlot FillSlot(const TFinding& f, std::string_view wording, size_t slot) {
  TSlot s;
  // Each '{' in a wording needs a matching '}'. end is the index just past it, where the caller
  // resumes.
  s.end = wording.find('}', slot) + 1;
  const std::string_view name = wording.substr(slot, s.end - 1 - slot);
  const char last = name.back();
  const uint64_t number = last >= '0' && last <= '2' ? f.n[last - '0'] : 0;
  if (name == "p") {
    s.value = f.path;
  } else if (name == "P") {
    // {P} carries its own leading space and brackets, so a finding without a path reads "incorrect
    // file or header not found" with nothing after it. It is marked bracketed so that KindOf
    // leaves it out.
    if (!f.path.empty()) s.value = " [" + f.path + "]";
    s.bracketed = true;
  } else if (name == "t") {
    s.value = f.text;
  } else if (name == "u") {
    s.value = f.text2;
  } else if (name == "r") {
    s.value = Because(f.reason);
  } else if (name.size() == 1) {
    s.value = Bracketed(number);
    s.bracketed = true;
  } else if (name[0] == 'x') {
    s.value = FormatHex(number);
  } else {
    s.value = std::to_string(number);
  }
  return s;
}

}  // namespace

// Copies the string_views of TFacts into owned strings, so the finding keeps its values after the
// caller's strings are gone. The path is shortened once, here. When both path and name are empty
// it stays empty, so {P} shows nothing and the JSON leaves out "path".
TFinding FindingOf(TMsg id, const TFacts& facts) {
  TFinding f;
  f.id = id;
  if (!facts.path.empty() || !facts.name.empty()) f.path = ShortPath(facts.path, facts.name);
  std::copy(std::begin(facts.n), std::end(facts.n), std::begin(f.n));
  f.text = facts.text;
  f.text2 = facts.text2;
  f.reason = facts.reason;
  return f;
}

TSeverity SeverityOf(TMsg id) { return MessageFor(id).severity; }

// Indexes by the enum's value: kError is 0, kWarning is 1 and kHint is 2.
std::string_view SeverityWord(TSeverity severity) {
  static constexpr std::string_view kWords[] = {"error", "warning", "hint"};
  return kWords[static_cast<size_t>(severity)];
}

// Copies the wording byte by byte and puts FillSlot's value in place of each {slot}. Example:
// kCannotOpenImage with path "a.bin" and reason "no such file" gives "cannot open image [a.bin]:
// no such file".
std::string MessageOf(const TFinding& f) {
  const std::string_view wording = MessageFor(f.id).wording;
  std::string out;
  for (size_t i = 0; i < wording.size();) {
    if (wording[i] != '{') {
      out += wording[i++];
      continue;
    }
    const TSlot s = FillSlot(f, wording, i + 1);
    out += s.value;
    i = s.end;
  }
  return out;
}

// Walks the same wording as MessageOf. It drops any literal [..] span, where {p} stands, and every
// bracketed slot. It stops at the first ':', ',' or ';', whether that comes from the wording or
// from a slot's value. Example: "image header on {0}, use -f 0x{x0}" collects "image header on ",
// the ',' ends the walk, and the trailing space is trimmed.
std::string KindOf(const TFinding& f) {
  const std::string_view wording = MessageFor(f.id).wording;
  std::string kind;
  auto add = [&](std::string_view text) {
    for (char c : text) {
      if (c == ':' || c == ',' || c == ';') return false;
      // A space is dropped at the start and after another space, so a skipped number leaves a
      // single space. Example: "{t} {0} should be {1} on {2}" with text "size" gives "size should
      // be on".
      if (c == ' ' && (kind.empty() || kind.back() == ' ')) continue;
      kind += c;
    }
    return true;
  };
  for (size_t i = 0; i < wording.size();) {
    if (wording[i] == '[') {  // a path in brackets
      i = wording.find(']', i) + 1;
    } else if (wording[i] == '{') {
      const TSlot s = FillSlot(f, wording, i + 1);
      // {r}'s value begins with ':', so it ends the kind there. A {t} value holding ':', ',' or
      // ';' cuts the kind at that character too.
      if (!s.bracketed && !add(s.value)) break;
      i = s.end;
    } else if (!add(wording.substr(i++, 1))) {
      break;
    }
  }
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  return kind;
}

// Only a wording that holds the bracketed "{0}" has a position; {x0} or {d0} alone do not count.
// The position is n[at].
bool PositionOf(const TFinding& f, uint64_t* position) {
  const TMessage& m = MessageFor(f.id);
  if (m.wording.find("{0}") == std::string_view::npos) return false;
  *position = f.n[m.at];
  return true;
}
