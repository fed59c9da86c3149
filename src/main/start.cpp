#include "main/start.h"

TStartAction DecideStart(std::string_view parentProgram, bool consoleOfItsOwn, size_t argumentCount) {
  constexpr std::string_view kDesktop = "explorer.exe";
  bool fromDesktop = consoleOfItsOwn && parentProgram.size() == kDesktop.size();
  for (size_t i = 0; fromDesktop && i < kDesktop.size(); ++i) {
    const char c = parentProgram[i];
    fromDesktop = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == kDesktop[i];
  }
  if (!fromDesktop) return TStartAction::kRun;
  return argumentCount == 0 ? TStartAction::kBannerAndWait : TStartAction::kExplainAndWait;
}
