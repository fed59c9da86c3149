// Text rules that hold on every system and need nothing of one: the
// UTF-8/UTF-16 conversions of names, and which names each system accepts.
// Pure functions, used by the platform files and by every layer above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether a name from an image may be created as it stands, by the rules of
// each system: not empty, "." or "..", and without a separator. Windows
// also refuses \ : * ? " < > |, control characters, a final dot or space,
// and the device names.
bool IsSafePosixName(std::string_view name);
bool IsSafeWindowsName(std::string_view name);

// Whether Windows reads the name as a device: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM0-COM9, LPT0-LPT9 and COM or LPT with a superscript 1, 2 or
// 3, in any case, with or without an extension ("nul.txt", "COM1 .log").
bool IsWindowsDeviceName(std::string_view name);

// What IsSafeWindowsName refuses beyond IsSafePosixName, in words for
// people who name a file.
inline constexpr char kWindowsNameRule[] =
    "holding \\ : * ? \" < > | or a control character, ending in a dot or a space, or a device name: "
    "CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-COM9, LPT0-LPT9 or COM or LPT with \u00B9 \u00B2 \u00B3, "
    "in any case, with any extension";
// Whether the name is one of the hidden files Windows Explorer makes in a
// folder by itself: Thumbs.db and desktop.ini, in any case.
bool IsExplorerFile(std::string_view name);

// Appends the UTF-8 form of the code point `cp`; a surrogate is encoded as
// if it were a code point (which no UTF-8 reader accepts).
void AppendUtf8(uint32_t cp, std::string* out);

// UTF-16 code units to UTF-8, up to the first zero unit. An unpaired
// surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

// The code point of the UTF-8 sequence that starts at text[i] (i < size)
// and its length in bytes; 0 when no well-formed sequence starts there
// (malformed, overlong, a surrogate, past U+10FFFF or cut short).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* cp);

// Strict UTF-8 to UTF-16: false for any malformed, overlong or surrogate
// sequence.
bool Utf8ToUtf16(std::string_view text, std::u16string* units);
