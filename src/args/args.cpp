#include "args/args.h"

#include "ApiFunc/ApiFunc.h"
#include "platform/platform.h"

namespace {

// Every option word the tool knows, and what it sets: a mode or a number
// read from the argument after it.
struct TOption {
  std::string_view word;
  bool TRunSettings::*flag;
  uint32_t TRunSettings::*number;
};

constexpr TOption kOptions[] = {
    {"-p", &TRunSettings::PackMode, nullptr},    {"-f", nullptr, &TRunSettings::StartOffset},
    {"-s", nullptr, &TRunSettings::MaxImageSize}, {"-i", &TRunSettings::InPlace, nullptr},
    {"-l", &TRunSettings::ListMode, nullptr},    {"-c", &TRunSettings::CheckMode, nullptr},
    {"-d", &TRunSettings::CompareMode, nullptr}, {"-q", &TRunSettings::Quiet, nullptr},
    {"-o", &TRunSettings::Overwrite, nullptr}, {"-j", &TRunSettings::Json, nullptr},
};

const TOption* FindOption(std::string_view arg) {
  for (const TOption& option : kOptions)
    if (arg == option.word) return &option;
  return nullptr;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Skips the prefix that makes a number hexadecimal ("$", "x", "X", "0x"
// or "0X") at text[*i]: 16 when there is one, else 10.
unsigned TakeBase(std::string_view text, size_t* i) {
  if (*i < text.size() && (text[*i] == '$' || text[*i] == 'x' || text[*i] == 'X')) {
    *i += 1;
    return 16;
  }
  if (*i + 1 < text.size() && text[*i] == '0' && (text[*i + 1] == 'x' || text[*i + 1] == 'X')) {
    *i += 2;
    return 16;
  }
  return 10;
}

// The lenient reading of a number; `*used` receives the count of
// characters it took, so that what it ignored can be shown, and
// `*magnitude` the number read before its sign.
uint64_t ReadOptionNumber(std::string_view text, size_t* used, uint64_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const unsigned base = TakeBase(text, &i);
  const uint64_t last = base == 16 ? 0x0FFFFFFFFFFFFFFF : 0x0CCCCCCCCCCCCCCC;
  uint64_t value = 0;
  for (; i < text.size() && value <= last; ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint64_t>(digit);
  }
  *used = i;
  *magnitude = value;
  return negative ? 0 - value : value;
}

}  // namespace

bool IsOptionWord(std::string_view arg) { return FindOption(arg) != nullptr; }

bool ParseStrictNumber(std::string_view text, uint32_t* value) {
  size_t i = 0;
  const unsigned base = TakeBase(text, &i);
  if (i == text.size()) return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0 || digit >= static_cast<int>(base)) return false;
    v = v * base + static_cast<uint64_t>(digit);
    if (v > UINT32_MAX) return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

uint64_t ParseOptionNumber(std::string_view text) {
  size_t used;
  uint64_t magnitude;
  return ReadOptionNumber(text, &used, &magnitude);
}

std::string DirectoryPath(std::string path) {
  if (IsBareDrive(path)) path += '.';  // that drive's current folder, not its root
  if (path.empty() || !IsPathSeparator(path.back())) path += kPathSeparator;
  return path;
}

TCommandLine ReadCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  TRunSettings& s = line.settings;
  s.dirPath = DirectoryPath(args[0]);
  s.imagePath = args[1];
  line.words.resize(args.size());
  // Every word is looked at as an option, the two paths included ("rivlet
  // out -l" lists); a word after "-f" or "-s" is their value unless it is
  // an option word itself ("-s -p" packs, and the limit has no value).
  for (size_t i = 0; i < args.size(); ++i) {
    TArgument& word = line.words[i];
    word.text = args[i];
    const TOption* option = FindOption(args[i]);
    if (option == nullptr) continue;
    word.option = true;
    if (option->flag != nullptr) {
      s.*option->flag = true;
      continue;
    }
    word.takesValue = true;
    if (i + 1 == args.size() || IsOptionWord(args[i + 1])) continue;
    TArgument& value = line.words[++i];
    value.text = args[i];
    value.value = true;
    value.number = ReadOptionNumber(value.text, &value.used, &value.magnitude);
    s.*option->number = static_cast<uint32_t>(value.number);
  }
  return line;
}

bool CheckArguments(TReport& report, const TCommandLine& line) {
  const TRunSettings& s = line.settings;
  const std::vector<TArgument>& words = line.words;
  // Packing into a dump writes where the numbers say: there a slip of the
  // keyboard must stop the run, not move the image.
  const bool strict = s.PackMode && s.InPlace;
  bool ok = true;
  auto refuse = [&](TMsg id, const TFacts& facts) {
    Record(report, id, facts);
    ok = false;
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const TArgument& word = words[i];
    if (word.takesValue && i + 1 == words.size()) {
      if (strict) {
        refuse(TMsg::kNeedsValue, {.text = word.text});
      } else {
        Record(report, TMsg::kHasNoValue, {.text = word.text});
      }
    } else if (word.takesValue && !words[i + 1].value) {
      // "-s -p": a limit dropped and a mode taken from one word.
      refuse(TMsg::kNeedsValue, {.text = word.text});
    } else if (word.value) {
      uint32_t number;
      if (word.magnitude > UINT32_MAX) {
        // Positions are 32-bit: a wider one would silently lose its top.
        refuse(TMsg::kNumberOutOfRange, {.path = word.text});
      } else if (strict && !ParseStrictNumber(word.text, &number)) {
        refuse(TMsg::kNotANumber, {.path = word.text});
      } else if (!strict && word.used < word.text.size()) {
        Record(report, TMsg::kNumberReadAs, {.path = word.text, .n = {static_cast<uint32_t>(word.number)}});
      }
    }
    if (word.value || word.option) continue;
    if (i >= 2) {
      refuse(TMsg::kUnknownArgument, {.path = word.text});
    } else if (!word.text.empty() && word.text[0] == '-') {
      // The directory and the image are whatever they look like; one that
      // looks like a mistyped option is named.
      Record(report, TMsg::kUnknownOption, {.path = word.text});
    }
  }
  if (s.InPlace && !s.PackMode) refuse(TMsg::kInPlaceNeedsPack, {});
  if (s.Overwrite && (s.PackMode || s.ListMode || s.CheckMode || s.CompareMode))
    refuse(TMsg::kOverwriteIsForUnpacking, {});
  return ok;
}

std::string CommandText(const std::vector<std::string>& words) {
  std::string text = "rivlet";
  for (const std::string& word : words)
    text += word.find(' ') == std::string::npos ? " " + word : " \"" + word + "\"";
  return ShortPath(text);
}

bool CheckArgumentOrder(TReport& report, const TCommandLine& line) {
  std::vector<std::string> args;
  for (const TArgument& word : line.words) args.push_back(word.text);
  std::vector<std::string> meant;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string dashed = args[i];  // "/p" as "-p"
    if (!dashed.empty()) dashed[0] = '-';
    const bool slashed = i >= 2 && args[i][0] == '/' && IsOptionWord(dashed);
    if (slashed && meant.empty()) {
      Record(report, TMsg::kSlashedOption, {.path = args[i]});
      meant = args;
    }
    if (slashed) meant[i] = dashed;
  }
  if (!meant.empty()) {
    Record(report, TMsg::kCommandMeant, {.text = CommandText(meant)});
    return false;
  }
  // "rivlet full.bin -l": the image given where the folder goes.
  if (args[1] == "-l" || args[1] == "-c") {
    meant = {args[1], args[0]};
    meant.insert(meant.end(), args.begin() + 2, args.end());
    Record(report, TMsg::kModeFirst, {.text = CommandText(meant)});
    return false;
  }
  // "rivlet -p DiskA full.bin": options before the two paths.
  if (args.size() < 3 || !IsOptionWord(args[0]) || args[0] == "-l" || args[0] == "-c") return true;
  std::vector<std::string> paths;
  std::vector<std::string> options;
  for (const TArgument& word : line.words) (word.value || word.option ? options : paths).push_back(word.text);
  if (paths.size() != 2) return true;
  paths.insert(paths.end(), options.begin(), options.end());
  Record(report, TMsg::kPathsFirst, {.text = CommandText(paths)});
  return false;
}
