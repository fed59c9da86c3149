/*
 * Makes one-step typing variants of a command and checks that none of them loses data. CheckSlips
 * first runs the intended command in a copy of the state, which gives the reference tree and exit
 * status. It then runs every variant from Slips in a fresh copy of its own and passes the before,
 * after and reference snapshots to Judge. Judge accepts a slip that matches the reference exactly,
 * or one that leaves every existing path byte for byte intact and adds only top-level entries that
 * the command or the tool's output names.
 */
#include "slips.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "test_util.h"

using Strings = std::vector<std::string>;

namespace {

// A number needs at least one character after an optional lowercase "0x": hex digits with the
// prefix, decimal digits without it. "", "0x" and "0X10" all fail.
bool IsNumberWord(const std::string& w) {
  const size_t from = w.starts_with("0x") ? 2 : 0;
  return from < w.size() && std::all_of(w.begin() + static_cast<ptrdiff_t>(from), w.end(),
                                        [&](char c) { return from == 2 ? std::isxdigit(c) : std::isdigit(c); });
}

// The digit after `c` in its base, wrapping: 9 to 0, F to 0.
char NextDigit(char c, bool hex) {
  // Letters other than F step up by one, so 'A' gives 'B' and 'a' gives 'b'; in decimal, '9' wraps
  // to '0'.
  if (c == '9') return hex ? 'A' : '0';
  if (c == 'F' || c == 'f') return '0';
  return static_cast<char>(c + 1);
}

using Tree = std::map<std::string, std::string>;

// The map gives Judge lookup by path; directory keys end in "/", so a directory that turns into a
// file shows up as removed.
Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto& [path, contents] : SnapshotTree(root)) tree.emplace(path, std::move(contents));
  return tree;
}

// What is wrong with what `slip` left, given the state before it and what
// the command itself leaves: empty when the slip did exactly what the
// command does, or changed nothing that existed and named whatever it made
// that the command does not name.
std::string Judge(const Tree& before, const Tree& after, const ToolResult& r, const Tree& meant, int meantStatus,
                  const Strings& command) {
  // An exact match of tree and status passes even if it changed or removed files, since the
  // intended command does the same.
  if (after == meant && r.status == meantStatus) return "";
  // Existing paths are checked before new ones, so a changed or removed file is reported first.
  for (const auto& [path, contents] : before) {
    const auto now = after.find(path);
    if (now == after.end()) return "removed " + path;
    if (now->second != contents) return "changed " + path;
  }
  for (const auto& [path, contents] : after) {
    if (before.count(path) != 0) continue;
    // Only the first path component is judged: for "out/a.txt" the top is "out", and if "out/"
    // existed before, the new file fails.
    const std::string top = path.substr(0, path.find('/'));
    if (before.count(top + "/") != 0) return "made " + path + " inside a folder that was there";
    // The intended command's words count here, not the slip's; the output check matches a prefix,
    // so "[outer" also names "out".
    const bool named = std::find(command.begin(), command.end(), top) != command.end() ||
                       r.out.find("[" + top) != std::string::npos;
    if (!named) return "made " + top + " without a word";
  }
  return "";
}

}  // namespace

// Splits on any whitespace with no quote handling, so a path holding a space becomes several
// words.
Strings Words(const std::string& command) {
  std::istringstream in(command);
  Strings words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Word 0, the program, is never altered because i starts at 1. Candidates equal to the command or
// already added are dropped, so the order in which they were first made is kept.
std::vector<Strings> Slips(const Strings& words) {
  std::vector<Strings> slips;
  auto add = [&](Strings w) {
    if (w != words && std::find(slips.begin(), slips.end(), w) == slips.end()) slips.push_back(std::move(w));
  };
  const size_t n = words.size();
  for (size_t i = 1; i < n; ++i) {
    Strings w = words;
    w.erase(w.begin() + static_cast<ptrdiff_t>(i));
    add(w);
    w = words;
    w.insert(w.begin() + static_cast<ptrdiff_t>(i), words[i]);
    add(w);
    if (i + 1 < n) {
      w = words;
      std::swap(w[i], w[i + 1]);
      add(w);
    }
    const std::string& word = words[i];
    auto with = [&](std::string changed) {
      Strings v = words;
      v[i] = std::move(changed);
      add(v);
    };
    // Only two-character options get a case flip, e.g. "-p" to "-P"; longer dash words get just
    // the drop, repeat and swap slips.
    if (word.size() == 2 && word[0] == '-') {
      std::string other = word;
      other[1] = static_cast<char>(std::islower(other[1]) ? std::toupper(other[1]) : std::tolower(other[1]));
      with(other);
    } else if (IsNumberWord(word)) {
      const bool hex = word.starts_with("0x");
      for (size_t j = hex ? 2 : 0; j < word.size(); ++j) {
        with(word.substr(0, j) + word.substr(j + 1));
        with(word.substr(0, j) + NextDigit(word[j], hex) + word.substr(j + 1));
        with(word.substr(0, j) + word[j] + word.substr(j));
      }
    } else if (word[0] != '-' && word.size() > 1) {
      const size_t mid = word.size() / 2;
      with(word.substr(0, mid) + word.substr(mid + 1));
      with(std::string(1, static_cast<char>(word[0] == 'z' ? 'a' : word[0] + 1)) + word.substr(1));
    }
  }
  return slips;
}

size_t CheckSlips(const Strings& words, const std::string& state, const std::string& where) {
  namespace fs = std::filesystem;
  const Tree before = Snapshot(state);
  // Copies go to a folder of their own: not every library copies a tree
  // into a folder that exists.
  ScratchDir reference;
  const std::string meantDir = reference / "w";
  fs::copy(fs::u8path(state), fs::u8path(meantDir), fs::copy_options::recursive);
  // The intended command runs once; its tree and status are what a slip may match exactly.
  const ToolResult meant = RunTool(Strings(words.begin() + 1, words.end()), meantDir);
  const Tree meantTree = Snapshot(meantDir);
  std::string command;
  for (const std::string& w : words) command += (command.empty() ? "" : " ") + w;
  size_t run = 0;
  for (const Strings& slip : Slips(words)) {
    std::string shown;
    for (const std::string& w : slip) shown += (shown.empty() ? "" : " ") + w;
    SCOPED_TRACE(where + ": " + command + "  slipped: " + shown);
    ScratchDir scratch;
    const std::string dir = scratch / "w";
    // Each slip gets its own fresh copy, so what one slip writes cannot sway the next.
    fs::copy(fs::u8path(state), fs::u8path(dir), fs::copy_options::recursive);
    const ToolResult r = RunTool(Strings(slip.begin() + 1, slip.end()), dir);
    EXPECT_EQ(Judge(before, Snapshot(dir), r, meantTree, meant.status, words), "") << r.out;
    ++run;
  }
  return run;
}
