// What the program says when it is asked for help, for its version, or
// given too little to run: the banner, the block that lists every mode and
// option, and the line that tells what is missing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ApiFunc/report.h"

// The banner's lines, as the first program printed them.
std::vector<std::string_view> BannerLines();

// The lines after the banner: one per mode and option, the number forms,
// what -s means, and where the manual is.
std::vector<std::string_view> HelpLines();

// "Rivlet, version 7.0": the banner's first line.
std::string_view VersionLine();

// Answers a command line that asks for no run: fewer than two arguments
// (the banner and the help, after a line that tells what is missing when
// the one argument is not a request for help) or "--version" alone. True,
// with the exit status in `*status`, when it answered; false when the
// arguments are a run.
bool AnswerWithoutRun(TReport& report, const std::vector<std::string>& args, int* status);
