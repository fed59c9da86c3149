// The README's walkthrough, run as written: every "$ " command of it in a
// fresh copy of what a clone holds that the walkthrough uses (sample/),
// with the built rivlet first on the path, and what each prints compared
// with the lines the README shows after it. A command added to the README
// is run the day it is written; an output that changes fails here until
// the README says it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "test_util.h"
#include "slips.h"
#include "walkthrough.h"

namespace {

using Strings = std::vector<std::string>;

// Runs `command` with /bin/sh in `cwd`, `bin` first on the path; its
// standard output and error, line by line.
Strings RunShell(const std::string& command, const std::string& cwd, const std::string& bin) {
  // Handed over in the environment: no quoting can change it.
  setenv("RIVLET_STEP", command.c_str(), 1);
  setenv("RIVLET_STEP_DIR", cwd.c_str(), 1);
  setenv("RIVLET_STEP_BIN", bin.c_str(), 1);
  FILE* out = popen("cd \"$RIVLET_STEP_DIR\" && PATH=\"$RIVLET_STEP_BIN:$PATH\" /bin/sh -c \"$RIVLET_STEP\" 2>&1", "r");
  if (out == nullptr) return {"(could not start the shell)"};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  pclose(out);
  return Lines(text);
}

TEST(ReadWalkthroughTest, CommandsAndTheirOutput) {
  const std::string text =
      "Intro\n"
      "\n"
      "    export PATH=x\n"
      "\n"
      "    $ rivlet -l a.bin\n"
      "    ; error: incorrect file or header not found\n"
      "    ; Done\n"
      "    $ cp a b\n"
      "\n"
      "Prose, then a fence:\n"
      "```\n"
      "$ rivlet -c a.bin\n"
      "; Done\n"
      "```\n"
      "      $ indented deeper\n"
      "      ;  [x] on [0x1]\n";
  const std::vector<TWalkStep> steps = ReadWalkthrough(text);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].command, "rivlet -l a.bin");
  EXPECT_EQ(steps[0].output, (Strings{"; error: incorrect file or header not found", "; Done"}));
  EXPECT_EQ(steps[0].line, 5u);
  EXPECT_EQ(steps[1].command, "cp a b");
  EXPECT_EQ(steps[1].output, Strings{});
  EXPECT_EQ(steps[2].command, "rivlet -c a.bin");
  EXPECT_EQ(steps[2].output, Strings{"; Done"});
  EXPECT_EQ(steps[3].command, "indented deeper");
  EXPECT_EQ(steps[3].output, Strings{";  [x] on [0x1]"});
}

TEST(ReadmeTest, TheWalkthroughRunsAsWritten) {
  const std::string source = RIVLET_SOURCE_DIR;
  const std::vector<TWalkStep> steps = ReadWalkthrough(ReadDocument(source + "/README.md"));
  ASSERT_GE(steps.size(), 5u) << "README.md: no walkthrough";
  ScratchDir dir;
  std::filesystem::copy(source + "/sample", dir / "sample", std::filesystem::copy_options::recursive);
  const std::string bin = std::filesystem::path(RIVLET_BINARY).parent_path().string();
  for (const TWalkStep& step : steps) {
    SCOPED_TRACE("README.md:" + std::to_string(step.line) + ": " + step.command);
    EXPECT_EQ(RunShell(step.command, dir.path(), bin), step.output);
  }
}

}  // namespace

namespace {

// Every one-step slip of every rivlet command of the walkthrough, run over
// the state the walkthrough has reached at that command (see slips.h).
TEST(ReadmeTest, NoSlipOfTheWalkthroughCostsData) {
  const std::string source = RIVLET_SOURCE_DIR;
  const std::vector<TWalkStep> steps = ReadWalkthrough(ReadDocument(source + "/README.md"));
  ASSERT_GE(steps.size(), 5u) << "README.md: no walkthrough";
  const std::string bin = std::filesystem::path(RIVLET_BINARY).parent_path().string();
  ScratchDir state;  // the walkthrough's state before the step being slipped
  std::filesystem::copy(source + "/sample", state / "sample", std::filesystem::copy_options::recursive);
  size_t slipsRun = 0;
  for (const TWalkStep& step : steps) {
    const Strings words = Words(step.command);
    if (!words.empty() && words[0] == "rivlet") {
      slipsRun += CheckSlips(words, state.path(), "README.md:" + std::to_string(step.line));
    }
    RunShell(step.command, state.path(), bin);
  }
  EXPECT_GT(slipsRun, 100u);  // the walkthrough's commands were found and slipped
}

}  // namespace
