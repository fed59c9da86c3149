// Small helpers shared by every module: number and name formatting, the
// UTF-8/UTF-16 name conversions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text.h"

// Upper-case hexadecimal of `value`, at least `digits` digits (a width above
// 32 counts as 0) and at least one digit, no prefix.
std::string FormatHex(uint64_t value, unsigned digits = 0);

// "[0x" FormatHex(value) "]", the way every number appears in a message.
std::string Bracketed(uint64_t value);

// ": " and `reason` (FailureReason's words), or nothing when it is empty:
// how a line gives the system's reason after the path it names.
std::string Because(const std::string& reason);

// The last component of a directory path, with the host's separator
// appended: "out/sys/" and "sys" both give "sys/" ("sys\\" on Windows, where
// either separator is stripped, and so is a drive: "M:sys" gives "sys\\").
std::string LastDirName(std::string_view path);

// Splits a path into the directory that holds its last component and that
// component: "out/sys/" gives "out/" and "sys", "sys" gives "." and "sys",
// "M:sys" gives "M:." and "sys". False when there is no such component
// (a root, a drive, ".", "..").
bool SplitLastComponent(std::string_view path, std::string* parent, std::string* name);

// A path as a line shows it: one of more than 256 bytes (of its UTF-8
// text) keeps at most its first 126 and its last 127 bytes with "..."
// between, so that no line about one entry of an image is more than about
// 20 times the bytes the entry takes there. A shorter path is returned as
// it is. Cuts fall between characters only (a byte that continues a UTF-8
// sequence belongs to the character before it; a run of more than three
// such bytes may be cut), and the work done is bounded whatever the
// length. The two-part form shows `dir` followed by `name` without joining
// them first.
std::string ShortPath(std::string_view path);
std::string ShortPath(std::string_view dir, std::string_view name);

// The rules a name given to the writer meets so that the image holds it and
// both systems unpack it as it stands, each in the words that the findings
// about a name breaking it quote.
constexpr size_t kMaxLinuxNameBytes = 255;  // the longest name Linux file systems hold
inline constexpr char kNameNotUtf8[] = "name is not UTF-8";
inline constexpr char kNameNotAName[] = "name empty, . or .., or holding /";
inline constexpr char kNameTooLong[] = "name longer than 255 UTF-16 units";
inline constexpr char kNameTooLongForLinux[] = "name over 255 bytes in UTF-8, too long for Linux";
inline constexpr char kNameNotForWindows[] = "name not allowed on Windows";

// The first of those rules the name (its UTF-8 bytes) breaks, in that
// order; "" when it breaks none.
std::string_view NameProblem(std::string_view name);

// Names are printed as they are stored on the host: the console and the
// host agree on UTF-8.
inline const std::string& ToConsoleText(const std::string& text) { return text; }
