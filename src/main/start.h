// How a start outside a command prompt is met. A double-click on
// rivlet.exe, files dropped onto it, or an "Open" in a file manager or a
// browser gives the program a console window of its own, which closes the
// moment the program ends; and a drop hands over the dropped paths in
// whatever order the desktop picked: the banner would flash by, and a drop
// of two items would unpack one into the other.
#pragma once

#include <cstddef>
#include <string_view>

enum class TStartAction {
  kRun,             // as from a command prompt or a script
  kExplainAndWait,  // the banner and where to run it from, then wait for a key; nothing is run
};

// Decides from the facts: whether this process is alone on its console
// (the window was opened for it and closes when it ends) and whether
// standard input and output are that console. Only a console of its own
// that both streams use is met differently: a start from a console never
// waits, nor one whose input or output goes elsewhere (a script's pipe or
// file), whatever program started it.
TStartAction DecideStart(bool consoleOfItsOwn, bool streamsOnConsole);

// The lines shown then (the banner's lines come before them).
inline constexpr std::string_view kRunFromPrompt =
    "Rivlet runs from a command prompt: open one in this folder and type the command (see README.txt).";
inline constexpr std::string_view kPressAnyKey = "Press any key to close this window.";
