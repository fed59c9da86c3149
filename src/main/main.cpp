#include <string>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "main/run.h"

#ifdef _WIN32
#include "main/help.h"
#include "main/start.h"
#include "platform/platform.h"

namespace {

// A start outside a command prompt: what it shows goes to the window only,
// which then waits for a key instead of closing at once.
int MeetStartOutsidePrompt(size_t argumentCount) {
  std::string text;
  for (std::string_view line : BannerLines()) text.append(line).append("\r\n");
  text.append("\r\n").append(kRunFromPrompt).append("\r\n");
  text.append("\r\n").append(kPressAnyKey).append("\r\n");
  WriteToConsole(text);
  WaitForKey();
  // Nothing was done that was asked for.
  return argumentCount == 0 ? 0 : 1;
}

}  // namespace

// Windows hands the arguments over as UTF-16; inside they are UTF-8 like
// every other text.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::u16string units;
    for (const wchar_t* c = argv[i]; *c != 0; ++c) units += static_cast<char16_t>(*c);
    args.push_back(Utf16ToUtf8(units));
  }
  if (DecideStart(ConsoleOfItsOwn(), StandardStreamsOnConsole()) != TStartAction::kRun)
    return MeetStartOutsidePrompt(args.size());
  return RunRivlet(args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunRivlet(args);
}
#endif
