/*
 * Checks whether a name can be used as a file name on POSIX or on Windows, converts between UTF-16
 * and UTF-8, and spots the files Windows Explorer writes for itself. The Windows check builds on
 * the POSIX check and the device-name test. UTF-8 decoding goes through DecodeUtf8 and encoding
 * through AppendUtf8.
 */
#include "platform/text.h"

#include <cstdint>

bool IsSafePosixName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool IsWindowsDeviceName(std::string_view name) {
  // A device name stays a device whatever extension follows it, and
  // whatever spaces come before that.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  // Only ASCII letters are raised, so the comparisons below match device names written in any
  // case.
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // COM0-COM9 and LPT0-LPT9, and the superscript digits one, two and three
  // (U+00B9, U+00B2, U+00B3), which Windows takes for those digits.
  const std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

bool IsSafeWindowsName(std::string_view name) {
  // A name ending in a dot or a space is refused here, along with everything the POSIX check
  // refuses.
  if (!IsSafePosixName(name) || name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:*?\"<>|").find(c) != std::string_view::npos)
      return false;
  }
  return !IsWindowsDeviceName(name);
}

// Picks the one-to-four-byte form by range and checks nothing else; Utf16ToUtf8 never passes a
// surrogate or a value above 0x10FFFF.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  // Stops at the first zero unit, so a buffer with a terminator converts only up to that
  // terminator.
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    uint32_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      u = 0xFFFD;
    }
    AppendUtf8(u, &out);
  }
  return out;
}

// Returns the number of bytes in the sequence that starts at i, or 0 when that sequence is
// invalid; i must be below text.size().
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t* cp) {
  const uint32_t b = static_cast<unsigned char>(text[i]);
  size_t extra;
  uint32_t least;  // smallest code point this length may carry
  if (b < 0x80) {
    *cp = b, extra = 0, least = 0;
  } else if ((b & 0xE0) == 0xC0) {
    *cp = b & 0x1F, extra = 1, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    *cp = b & 0x0F, extra = 2, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    *cp = b & 0x07, extra = 3, least = 0x10000;
  } else {
    return 0;
  }
  // Refuses a sequence that is cut short by the end of the text.
  if (text.size() - i - 1 < extra) return 0;
  for (size_t k = 1; k <= extra; ++k) {
    const uint32_t c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; for example C0 80 decodes to 0,
  // which is below its least of 0x80.
  if (*cp < least || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return extra + 1;
}

bool Utf8ToUtf16(std::string_view text, std::u16string* units) {
  units->clear();
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t length = DecodeUtf8(text, i, &cp);
    // On failure, units keeps whatever was converted before the bad byte.
    if (length == 0) return false;
    if (cp >= 0x10000) {
      // 0x1F600 splits into 0xD800 + 0x3D and 0xDC00 + 0x200, which is D83D DE00.
      units->push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(cp));
    }
    i += length;
  }
  return true;
}

bool IsExplorerFile(std::string_view name) {
  // Compares ASCII letters without regard to case against a lowercase literal.
  auto same = [name](std::string_view lower) {
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  return same("thumbs.db") || same("desktop.ini");
}
