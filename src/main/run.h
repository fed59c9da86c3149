// The front end: the command line, the banner and the run flow.
#pragma once

#include <string>
#include <vector>

// Runs the whole program and returns its exit status.
int RunRivlet(const std::vector<std::string>& args);
