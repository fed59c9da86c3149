// The commands a document shows, read at test time so that the tests run
// what the reader is told to type: the README's walkthrough is run as
// written and its output compared, and the slips a user could make while
// typing it are derived from the same commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct TWalkStep {
  std::string command;               // as typed, the prompt left out
  std::vector<std::string> output;   // the lines shown after it, in order
  size_t line = 0;                   // where the command stands in the document (1: the first line)
};

// Every command of `text` in document order: a line of a code block (one
// indented by four spaces or more, or fenced by ```) that starts with
// `prompt` after its indentation, with the block's lines after it, up to
// the next command or the end of the block, as its expected output.
// Indentation is removed by the amount the command line had.
std::vector<TWalkStep> ReadWalkthrough(std::string_view text, std::string_view prompt = "$ ");

// The file at `path`, read whole; empty when it cannot be read.
std::string ReadDocument(const std::string& path);
