// Small helpers shared by every module: number and name formatting, the
// UTF-8/UTF-16 name conversions and the progress lines on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Upper-case hexadecimal of `value`, at least `digits` digits (a width above
// 32 counts as 0) and at least one digit, no prefix.
std::string FormatHex(uint64_t value, unsigned digits = 0);

// "[0x" FormatHex(value) "]", the way every number appears in a message.
std::string Bracketed(uint64_t value);

// The last component of a directory path, with the host's separator
// appended: "out/sys/" and "sys" both give "sys/" ("sys\\" on Windows, where
// either separator is stripped).
std::string LastDirName(std::string_view path);

// Whether a name from an image may be created as it stands, by the rules of
// each system: not empty, "." or "..", and without a separator. Windows
// also refuses \ : * ? " < > |, control characters, a final dot or space,
// and the device names (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any
// case, with or without an extension).
bool IsSafePosixName(std::string_view name);
bool IsSafeWindowsName(std::string_view name);

// Names are printed as they are stored on the host: the console and the
// host agree on UTF-8.
inline const std::string& ToConsoleText(const std::string& text) { return text; }

// UTF-16 code units to UTF-8, up to the first zero unit. An unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

// Strict UTF-8 to UTF-16: false for any malformed, overlong or surrogate
// sequence.
bool Utf8ToUtf16(std::string_view text, std::u16string* units);

// Progress lines. They are buffered and written in large pieces; a line
// printed through PrintError also marks the run as failed. A control
// character inside a line (C0, DEL or C1) is printed as '?', so a line is
// always one line.
void PrintLine(std::string_view line);
void PrintError(std::string_view line);
bool ErrorPrinted();
// Writes out what is buffered.
void FlushOutput();
// True once standard output could not take every line written to it.
bool OutputFailed();
// Before a step that may take long: a person watching a terminal should
// see the lines so far. Cheap enough to call before every such step.
void FlushIfTerminal();
// Copying this many bytes or more of a file counts as a step that may take
// long.
constexpr uint64_t kLongCopy = 1024 * 1024;
// Tests: collect the lines in `sink` instead of writing them, and forget
// any earlier error. nullptr returns to standard output.
void CaptureOutput(std::string* sink);
