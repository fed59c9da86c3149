// The slips a hand makes typing a command the documents show, and the
// check that none of them costs data: each slip either does exactly what
// the command does, or changes nothing that was there (and names anything
// new it makes).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The words of a command as a shell splits a plain one.
std::vector<std::string> Words(const std::string& command);

// Every one-step slip of the arguments of a command (`words[0]` is the
// program): a word dropped, two neighbours swapped, a word repeated, an
// option's case changed, a digit of a number dropped, changed or doubled,
// a letter of a path dropped or changed.
std::vector<std::vector<std::string>> Slips(const std::vector<std::string>& words);

// Runs the built rivlet with `words` (words[0] is "rivlet") in a copy of
// `state`, then each of its slips in a fresh copy of `state`, and checks
// each as above; `where` names the command in failures. Returns the count
// of slips run.
size_t CheckSlips(const std::vector<std::string>& words, const std::string& state, const std::string& where);
