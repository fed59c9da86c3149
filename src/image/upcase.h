// The order in which a directory's entries are packed: the order of the
// phone's own file system, which compares names without regard to case.
#pragma once

#include <string_view>

// The Unicode simple upper-case mapping of one UTF-16 code unit.
char16_t UpcaseUnit(char16_t unit);

// Negative, zero or positive as `a` sorts before, with or after `b`: code
// unit by code unit after upper-casing, ties broken by the raw units.
int CompareNames(std::u16string_view a, std::u16string_view b);
