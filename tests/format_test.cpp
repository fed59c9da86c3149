// The small shared helpers: number formatting, path names, name encodings,
// option numbers and the order in which names are packed.
#include <gtest/gtest.h>

#include "ApiFunc/ApiFunc.h"
#include "args/args.h"
#include "image/upcase.h"
#include "test_util.h"

using namespace std::string_literals;

namespace {

TEST(FormatTest, Hex) {
  struct Case {
    uint64_t value;
    unsigned digits;
    const char* text;
  } cases[] = {{0, 0, "0"},       {44, 0, "2C"},          {0xABCDEF, 0, "ABCDEF"},
               {5, 4, "0005"},    {0x12345, 2, "12345"},  {7, 33, "7"},
               {0, 32, "00000000000000000000000000000000"}, {0xFFFFFFFF, 0, "FFFFFFFF"},
               {0x1000000AC, 0, "1000000AC"}};
  for (const Case& c : cases) EXPECT_EQ(FormatHex(c.value, c.digits), c.text) << c.value;
  EXPECT_EQ(Bracketed(0x2C), "[0x2C]");
}

TEST(FormatTest, LastDirName) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/mnt/out/sys/", "sys/"}, {"sys", "sys/"}, {"out/", "out/"},
               {"/", "/"},               {"a/b", "b/"},   {"", "/"},
#ifdef _WIN32
               // Either separator is stripped; the host's is appended.
               {"C:\\out\\sys\\", "sys/"}, {"out\\", "out/"}, {"a\\b/c", "c/"}, {"a/b\\", "b/"},
#else
               {"a\\b", "a\\b/"},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(LastDirName(c.path), Native(c.name)) << c.path;
}

TEST(FormatTest, SplitLastComponent) {
  struct Case {
    const char* path;
    const char* parent;  // nullptr: no last component
    const char* name;
  } cases[] = {{"/mnt/out/sys/", "/mnt/out/", "sys"}, {"sys", ".", "sys"}, {"out//", ".", "out"},
               {"/out", "/", "out"},  {"Мелодии/звонок/", "Мелодии/", "звонок"},
               {"/", nullptr, ""},    {"", nullptr, ""}, {"a/..", nullptr, ""}, {"./", nullptr, ""},
#ifdef _WIN32
               {"M:sys", "M:.", "sys"}, {"C:\\out\\", "C:\\", "out"}, {"C:\\", nullptr, ""}, {"C:", nullptr, ""},
#endif
  };
  for (const Case& c : cases) {
    std::string parent, name;
    const bool split = SplitLastComponent(c.path, &parent, &name);
    EXPECT_EQ(split, c.parent != nullptr) << c.path;
    if (split && c.parent != nullptr) {
      EXPECT_EQ(parent, c.parent) << c.path;
      EXPECT_EQ(name, c.name) << c.path;
    }
  }
}

TEST(FormatTest, ShortPathKeepsBothEndsOfALongPath) {
  // Paths of mixed widths, one character a piece: 1, 2, 3 and 4 bytes.
  const std::string widths[] = {"a", "\xD0\xB6", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  std::vector<std::string> chars;  // of a path of 3000 characters
  for (size_t i = 0; i < 3000; ++i) chars.push_back(widths[(i * 7 + i / 5) % 4]);
  auto path = [&](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += chars[i];
    return text;
  };
  // The whole characters that fit `bytes` from the front or the back.
  auto head = [&](size_t bytes) {
    std::string text;
    for (size_t i = 0; text.size() + chars[i].size() <= bytes; ++i) text += chars[i];
    return text;
  };
  auto tail = [&](size_t n, size_t bytes) {
    std::string text;
    for (size_t i = n; i > 0 && text.size() + chars[i - 1].size() <= bytes; --i) text = chars[i - 1] + text;
    return text;
  };
  for (size_t n : {0u, 1u, 50u, 100u, 101u, 102u, 103u, 104u, 105u, 200u, 3000u}) {
    SCOPED_TRACE(n);
    const std::string whole = path(n);
    // Up to 256 bytes a path is shown as it is; past that, at most its
    // first 126 and last 127 bytes, never a part of a character.
    const std::string shown = whole.size() <= 256 ? whole : head(126) + "..." + tail(n, 127);
    EXPECT_EQ(ShortPath(whole), shown);
    EXPECT_LE(shown.size(), 256u);
    // The two-part form gives the same wherever the parts meet.
    for (size_t cut : {size_t{0}, std::min<size_t>(1, whole.size()), whole.size() / 2,
                       whole.size() - std::min<size_t>(3, whole.size()), whole.size()})
      EXPECT_EQ(ShortPath(std::string_view(whole).substr(0, cut), std::string_view(whole).substr(cut)), shown);
  }
  // Bytes that continue no character go with the character before them.
  const std::string stray = "\x80\x80" + std::string(1100, 'x');
  EXPECT_EQ(ShortPath(stray), "\x80\x80" + std::string(124, 'x') + "..." + std::string(127, 'x'));
}

TEST(FormatTest, Utf16ToUtf8) {
  struct Case {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"a.txt", "a.txt"},
      {u"Мелодии", "Мелодии"},
      {u"ab\0cd"s, "ab"},                       // up to the first zero unit
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},     // a surrogate pair
      {u"x\xD800y", "x\xEF\xBF\xBDy"},           // lone high surrogate
      {u"\xDC00", "\xEF\xBF\xBD"},               // lone low surrogate
      {u"\xD800", "\xEF\xBF\xBD"},               // high surrogate at the end
  };
  for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(c.units), c.text);
}

TEST(FormatTest, Utf8ToUtf16IsStrict) {
  std::u16string units;
  EXPECT_TRUE(Utf8ToUtf16("café Мелодии", &units));
  EXPECT_EQ(units, u"café Мелодии");
  EXPECT_TRUE(Utf8ToUtf16("\xF0\x9F\x98\x80", &units));
  EXPECT_EQ(units, u"\xD83D\xDE00");
  const char* bad[] = {"\xC3",              // cut short
                       "\xC0\xAF",          // overlong "/"
                       "\xE0\x80\xAF",      // overlong "/"
                       "\xED\xA0\x80",      // an encoded surrogate
                       "\xF4\x90\x80\x80",  // beyond U+10FFFF
                       "\xFF", "a\x80"};
  for (const char* text : bad) EXPECT_FALSE(Utf8ToUtf16(text, &units)) << text;
}

TEST(OptionNumberTest, Parse) {
  struct Case {
    const char* text;
    uint64_t value;
  } cases[] = {
      {"", 0},
      {"1024", 1024},
      {"$400", 1024},
      {"0x400", 1024},
      {"0X400", 1024},
      {"x400", 1024},
      {"Xff", 255},
      {"  16", 16},
      {"+16", 16},
      {"-1", UINT64_MAX},
      {"-$10", 0 - uint64_t{16}},
      {"12ab", 12},
      {"abc", 0},
      {"$", 0},
      {"0x", 0},
      {"0", 0},
      {"08", 8},
      {"\t5", 0},  // only spaces are skipped
      {"3428652", 3428652},
      // Reading stops before a digit that would carry the value past 64 bits.
      {"9223372036854775807", 9223372036854775807u},
      {"18446744073709551615", 1844674407370955161u},
      {"99999999999999999999", 999999999999999999u},
      {"$FFFFFFFFFFFFFFFF", UINT64_MAX},
      {"$FFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"$123456789ABCDEF01", 0x123456789ABCDEF0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOptionNumber(c.text), c.value) << c.text;
}

TEST(OptionNumberTest, SettingsKeepTheLow32Bits) {
  struct Case {
    std::vector<std::string> args;
    bool pack;
    uint32_t maxSize;
    uint32_t offset;
    const char* dir;
    const char* image;
  } cases[] = {
      {{"out", "image.bin"}, false, 0, 0, "out/", "image.bin"},
      {{"out/", "image.bin", "-f", "1024"}, false, 0, 1024, "out/", "image.bin"},
      {{"out", "image.bin", "-f", "$400"}, false, 0, 1024, "out/", "image.bin"},
      {{"out", "image.bin", "-F", "16"}, false, 0, 0, "out/", "image.bin"},
      {{"out", "image.bin", "-f"}, false, 0, 0, "out/", "image.bin"},
      {{"-p", "out", "image.bin"}, true, 0, 0, "-p/", "out"},
      {{"out", "image.bin", "-s", "-p"}, true, 0, 0, "out/", "image.bin"},
      {{"out", "image.bin", "-s", "5", "-s", "7"}, false, 7, 0, "out/", "image.bin"},
      {{"out", "image.bin", "-f", "-1"}, false, 0, 0xFFFFFFFF, "out/", "image.bin"},
      {{"out", "image.bin", "-f", "$100000010"}, false, 0, 0x10, "out/", "image.bin"},
      {{"", "image.bin"}, false, 0, 0, "/", "image.bin"},
  };
  for (const Case& c : cases) {
    const TRunSettings s = ReadCommandLine(c.args).settings;
    EXPECT_EQ(s.PackMode, c.pack);
    EXPECT_EQ(s.MaxImageSize, c.maxSize);
    EXPECT_EQ(s.StartOffset, c.offset);
    // The host's separator is appended unless one ends the argument.
    EXPECT_EQ(s.dirPath, c.args[0].ends_with("/") ? std::string(c.dir) : Native(c.dir));
    EXPECT_EQ(s.imagePath, c.image);
  }
}

TEST(OptionNumberTest, ModeOptions) {
  struct Case {
    std::vector<std::string> args;
    bool pack, list, check;
  } cases[] = {
      {{"-l", "image.bin"}, false, true, false},
      {{"-c", "image.bin", "-f", "16", "-s", "400"}, false, false, true},
      {{"out", "image.bin", "-l"}, false, true, false},
      {{"-l", "image.bin", "-c", "-p"}, true, true, true},  // -c wins when the run is chosen
      {{"out", "-l"}, false, true, false},                  // "-l" as the image path, too
      {{"-L", "image.bin", "-C"}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const TRunSettings s = ReadCommandLine(c.args).settings;
    EXPECT_EQ(s.PackMode, c.pack);
    EXPECT_EQ(s.ListMode, c.list);
    EXPECT_EQ(s.CheckMode, c.check);
    EXPECT_EQ(s.imagePath, c.args[1]);
  }
}

// Each word is read once, and the checks judge that reading: a word is an
// option, the value of the "-f" or "-s" before it, or a path or unknown
// word ('.'); what the checks refuse is what the settings did not take.
TEST(OptionNumberTest, TheChecksJudgeTheOneReading) {
  struct Case {
    std::vector<std::string> args;
    std::string roles;  // per word: 'o' option, 'v' value, '.' neither
    bool accepted;
  } cases[] = {
      {{"out", "image.bin", "-s", "400", "-p"}, "..ovo", true},
      {{"out", "image.bin", "-s", "-p"}, "..oo", false},           // the limit has no value
      {{"out", "image.bin", "-s", "5", "-s", "-p"}, "..ovoo", false},
      {{"out", "image.bin", "-f", "-1"}, "..ov", true},             // a negative number is a value
      {{"out", "image.bin", "-f", "0x100000000"}, "..ov", false},   // out of range
      {{"out", "image.bin", "-p", "-i", "-f", "400h"}, "..ooov", false},  // strict with -p -i
      {{"out", "image.bin", "-f", "400h", "-p", "-i"}, "..ovoo", false},  // whatever the order
      {{"out", "image.bin", "-f", "400h"}, "..ov", true},           // lenient: read as 400
      {{"out", "image.bin", "400"}, "...", false},                  // a value without its option
      {{"-f", "16", "-l"}, "ovo", true},                            // the paths are read as options too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const TCommandLine line = ReadCommandLine(c.args);
    std::string roles;
    for (const TArgument& word : line.words) roles += word.option ? 'o' : word.value ? 'v' : '.';
    EXPECT_EQ(roles, c.roles);
    const TCaptured run = Capture([&](TReport& r) { return CheckArguments(r, line); });
    EXPECT_EQ(run.ok, c.accepted) << run.lines;
    EXPECT_EQ(run.errors, !c.accepted) << run.lines;
  }
}

// Which names can be made as one entry of a directory on each system: on
// the host an unpack refuses the others, on the other system a check warns.
TEST(NameRulesTest, PosixAndWindows) {
  struct Case {
    std::string name;
    bool posix, windows;
  } cases[] = {
      {"a.txt", true, true},        {"Мелодии", true, true},    {".profile", true, true},
      {"", false, false},           {".", false, false},        {"..", false, false},
      {"a/b", false, false},        {"CON .txt", true, false},  {"...", true, false},
      {"a:b", true, false},         {"a\\b", true, false},      {"a*", true, false},
      {"a?", true, false},          {"\"a\"", true, false},     {"<a>", true, false},
      {"a|b", true, false},         {"a\x1F", true, false},     {"a\x7F", true, true},
      {"name.", true, false},       {"name ", true, false},     {" name", true, true},
      {"CON", true, false},         {"con.txt", true, false},   {"Nul.tar.gz", true, false},
      {"prn", true, false},         {"AUX", true, false},       {"COM1", true, false},
      {"lpt9.log", true, false},    {"COM0", true, false},      {"lpt0.txt", true, false},
      {"COM\u00B9", true, false},    {"lpt\u00B2.log", true, false}, {"Com\u00B3", true, false},
      {"CONIN$", true, false},      {"conout$.txt", true, false}, {"Conin$ .log", true, false},
      {"LPT10", true, true},        {"COM\u2074", true, true},   {"COM\u00B9\u00B9", true, true},
      {"CONIN", true, true},        {"CONOUT$x", true, true},   {"x.CONIN$", true, true},
      {"CONSOLE", true, true},      {"xCON", true, true},       {"COM", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafePosixName(c.name), c.posix);
    EXPECT_EQ(IsSafeWindowsName(c.name), c.windows);
  }
  // Of the names Windows refuses, these it reads as devices.
  for (const char* name : {"aux", "NUL.txt", "COM1 .log", "lpt0", "COM\u00B2", "CONOUT$"}) EXPECT_TRUE(IsWindowsDeviceName(name)) << name;
  for (const char* name : {"a:b", "name.", "COM10", "xNUL", "CONIN$x"}) EXPECT_FALSE(IsWindowsDeviceName(name)) << name;
}

// The first rule a name given for an image breaks, in that order: the
// words the page shows when it refuses the name.
TEST(NameRulesTest, FirstProblem) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::pair<std::string, std::string_view> cases[] = {
      {"a.txt", ""},
      {".profile", ""},
      {repeat("ж", 127), ""},                     // 254 bytes
      {repeat("x", 255), ""},
      {repeat("😀", 63) + "x", ""},                // 253 bytes, 127 units
      {"\xFF", kNameNotUtf8},
      {"\xED\xA0\x80", kNameNotUtf8},             // a lone surrogate
      {"", kNameNotAName},
      {"..", kNameNotAName},
      {"a/b", kNameNotAName},
      {repeat("x", 256), kNameTooLong},
      {repeat("ж", 300), kNameTooLong},           // both limits: the format's first
      {repeat("ж", 128), kNameTooLongForLinux},   // 256 bytes, 128 units
      {repeat("写", 86), kNameTooLongForLinux},
      {repeat("😀", 64), kNameTooLongForLinux},    // 256 bytes, 128 units
      {std::string("a\0b", 3), kNameNotForWindows},
      {"COM0.txt", kNameNotForWindows},
      {"a:b", kNameNotForWindows},
  };
  for (const auto& [name, problem] : cases) {
    SCOPED_TRACE(name.substr(0, 24));
    EXPECT_EQ(NameProblem(name), problem);
  }
}

TEST(NameOrderTest, CaseInsensitiveThenRaw) {
  // Each list is in packing order.
  const std::vector<std::vector<std::u16string>> orders = {
      {u"a.txt", u"B.txt", u"c.txt"},
      {u"A", u"a"},                   // same letters: raw units decide
      {u"abc", u"ABCD"},              // a prefix comes first
      {u"a", u"B", u"_"},             // letters compare as upper case, before '_'
      {u"Z", u"[", u"é"},             // 'é' upper-cases to U+00C9, after ASCII
      {u"Ā", u"ā", u"ÿ", u"Ÿ"},        // U+00FF upper-cases to U+0178
      {u"Мелодии", u"мелодия", u"Фото"},
      {u"α", u"Β", u"γ"},
  };
  for (const auto& order : orders) {
    for (size_t i = 0; i + 1 < order.size(); ++i) {
      EXPECT_LT(CompareNames(order[i], order[i + 1]), 0) << i;
      EXPECT_GT(CompareNames(order[i + 1], order[i]), 0) << i;
    }
  }
  EXPECT_EQ(CompareNames(u"same", u"same"), 0);
  EXPECT_EQ(UpcaseUnit(u'ß'), u'ß');  // no single-unit upper case
  EXPECT_EQ(UpcaseUnit(u'ё'), u'Ё');
  EXPECT_EQ(UpcaseUnit(u'ς'), u'Σ');
}

}  // namespace
