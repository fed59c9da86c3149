/*
 * Splits a document into lines and keeps only code lines, those inside a ``` fence or indented
 * four spaces or more; a line starting with the prompt opens a step, and the code lines after it
 * fill that step's output until a non-code line or a fence ends the step.
 */
#include "walkthrough.h"

#include <fstream>
#include <sstream>

namespace {

// Counts spaces only, so a tab-indented line never reaches four and is not a code line outside a
// fence.
size_t Indentation(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

}  // namespace

std::vector<TWalkStep> ReadWalkthrough(std::string_view text, std::string_view prompt) {
  std::vector<TWalkStep> steps;
  bool fenced = false;
  bool inStep = false;  // the lines now read belong to the last step's output
  size_t indent = 0;    // of the last command
  size_t number = 0;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    ++number;
    // Drops a CR so documents with CR LF endings give the same steps.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t at = Indentation(line);
    if (line.substr(at).starts_with("```")) {
      fenced = !fenced;
      inStep = false;
      continue;
    }
    // at < line.size() keeps blank lines out of indented blocks, so outside a fence a blank line
    // ends the current step.
    const bool code = fenced || (at >= 4 && at < line.size());
    if (!code) {
      inStep = false;
      continue;
    }
    if (line.substr(at).starts_with(prompt)) {
      steps.push_back({std::string(line.substr(at + prompt.size())), {}, number});
      indent = at;
      inStep = true;
    } else if (inStep) {
      // Trims by the smaller indentation, so a less indented line cannot go past its start: with
      // the command at 4, an output line at 6 keeps 2 spaces and one at 2 keeps none.
      steps.back().output.emplace_back(line.substr(std::min(indent, at)));
    }
  }
  return steps;
}

std::string ReadDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
