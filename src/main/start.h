// How a start from the desktop is met. A double-click on rivlet.exe, or
// files dropped onto it, opens a console window that closes the moment the
// program ends, and a drop hands over the dropped paths in whatever order
// the desktop picked: the banner would flash by, and a drop of two items
// would unpack one into the other.
#pragma once

#include <cstddef>
#include <string_view>

enum class TStartAction {
  kRun,             // as from a command prompt or a script
  kBannerAndWait,   // the banner, then wait for a key
  kExplainAndWait,  // the banner and where to run it from; nothing is run
};

// Decides from the facts: the file name of the program that started this
// one, whether the console window is this process's own (it closes when
// the process ends), and the number of arguments. Only the desktop's
// explorer.exe, with a console of this process's own, is met differently.
TStartAction DecideStart(std::string_view parentProgram, bool consoleOfItsOwn, size_t argumentCount);

// The lines shown then (the banner's lines come before them).
inline constexpr std::string_view kRunFromPrompt =
    "Rivlet runs from a command prompt: open one in this folder and type the command (see README.txt).";
inline constexpr std::string_view kPressAnyKey = "Press any key to close this window.";
