// Listing and checking an image, and finding images inside a dump. None of
// them may write anything.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>

#include "ApiFunc/ApiFunc.h"
#include "platform/platform.h"
#include "test_util.h"
#include "unpack/examine.h"
#include "scan/scan.h"

using namespace std::string_literals;

namespace {

using Strings = std::vector<std::string>;

// The listing of the worked image at `startOffset`.
Strings WorkedListLines(uint32_t startOffset) {
  auto at = [&](uint32_t pos) { return Bracketed(pos + startOffset); };
  return Concat(kWorkedLayout, {"; Directory [/] on " + at(0xAC) + " length [0x34]",
                          ";  [a.txt] on " + at(0x114) + " length [0x5]",
                          ";  [bb.bin] on " + at(0x12C) + " length [0x4]",
                          "; Directory [d1/] on " + at(0xE0) + " length [0x1C]",
                          ";  [d1/x] on " + at(0x148) + " length [0x0]",
                          "; Directory [d1/e/] on " + at(0xFC) + " length [0xC]",
                          "; Directory [d22/] on " + at(0x108) + " length [0xC]", kWorkedTotal, "; Done"});
}

TEST(ListTest, WorkedImageAtOffsetsZeroAndSixteen) {
  for (uint32_t offset : {0u, 16u}) {
    SCOPED_TRACE(offset);
    ScratchDir dir;
    WriteFile(dir / "image.bin", std::string(offset, '\x5A') + WorkedImage());
    ToolResult r = RunTool({"-l", "image.bin", "-f", std::to_string(offset)}, dir.path());
    EXPECT_EQ(r.lines, WorkedListLines(offset));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ListTree(dir.path()), Strings{"image.bin"});
  }
}

// A damaged image lists with the lines an unpack prints, errors included,
// paths inside the image instead of names, and nothing on the disk.
TEST(ListTest, DamagedImageGivesTheUnpackErrors) {
  ScratchDir dir;
  std::string img = WorkedImage();
  Put16(img, 128 + 0xC8 + 2, 0x100E);  // x is not a file entry
  Put32(img, 128 + 0x4C + 8, 0);       // d22 has no section
  WriteFile(dir / "image.bin", img);
  ToolResult r = RunTool({"-l", "image.bin"}, dir.path());
  EXPECT_EQ(r.lines, Concat(kWorkedLayout, {"; Directory [/] on [0xAC] length [0x34]",
                                      ";  [a.txt] on [0x114] length [0x5]",
                                      ";  [bb.bin] on [0x12C] length [0x4]",
                                      "; Directory [d1/] on [0xE0] length [0x1C]",
                                      "; error: not found data ID on [0x156]",
                                      "; Directory [d22/] on [0x80] length [0xC]",
                                      // What the walk met
                                      "; Total 2 files, 3 directories, 9 bytes in files, image 356 bytes",
                                      "; Done"}));
  EXPECT_EQ(r.status, 1);
  ToolResult unpacked = RunTool({"out", "image.bin"}, dir.path());
  EXPECT_EQ(unpacked.lines[9], r.lines[9]);
  EXPECT_EQ(unpacked.status, 1);
}

// A sound image whose root holds a chain of `depth` directories, each named
// with 255 units of `unit`; the last one is empty.
std::string LongChainImage(uint32_t depth, char16_t unit) {
  constexpr uint32_t kEntry = 14 + 2 * 255, kSection = 12 + kEntry;
  const uint32_t dirArea = kSection * depth + 12;
  std::string img = ImageHeaders(dirArea, 0, 44 + dirArea);
  img.resize(128 + 44 + dirArea);
  for (uint32_t i = 0; i <= depth; ++i) {
    const size_t s = 128 + 44 + size_t{kSection} * i;
    Put16(img, s, i < depth ? kSection : 12);
    Put16(img, s + 2, 0x0CFF);
    if (i == depth) break;
    Put16(img, s + 12, kEntry);
    Put16(img, s + 14, 0x100E);
    Put32(img, s + 16, i + 1 < depth ? kSection : 12);
    Put32(img, s + 20, 44 + kSection * (i + 1));
    img[s + 24] = '\xFF';
    img[s + 25] = '\xFF';
    for (size_t k = 0; k < 255; ++k) Put16(img, s + 26 + 2 * k, unit);
  }
  return img;
}

// Every line names a path of at most 256 bytes, so the listing of a deep
// tree grows with the image, not with the square of its depth (in full,
// these paths would fill half a gigabyte).
TEST(ListTest, DeepTreeListsInLinesOfBoundedLength) {
  constexpr uint32_t kDepth = 2000;
  ScratchDir dir;
  const std::string img = LongChainImage(kDepth, u'n');
  WriteFile(dir / "image.bin", img);
  ToolResult r = RunTool({"-l", "image.bin"}, dir.path());
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 5 + kDepth + 1 + 1 + 1);  // the layout, the tree, Total and Done
  EXPECT_LE(r.out.size(), 3 * img.size());
  // The deepest directory: its path is 2,000 names of 255 letters and
  // their slashes.
  std::string deepest;
  for (uint32_t i = 0; i < kDepth; ++i) deepest += std::string(255, 'n') + "/";
  EXPECT_EQ(r.lines[5 + kDepth],
            "; Directory [" + deepest.substr(0, 126) + "..." + deepest.substr(deepest.size() - 127) + "] on " +
                Bracketed(128 + 44 + (12 + 14 + 510) * kDepth) + " length [0xC]");
  // A path of 256 bytes is shown whole: the first level's.
  EXPECT_EQ(r.lines[5 + 1], "; Directory [" + deepest.substr(0, 256) + "] on " +
                                Bracketed(128 + 44 + (12 + 14 + 510) * 1) + " length [0x218]");
}

// The worst case for the lines per byte of image: a chain of directories
// with the longest names in three-byte characters, and at its end a
// directory of files with one-letter names, each entry 16 bytes, whose
// contents lie past the end of the file. Every line about a file names
// its path; each kind of error is printed 100 times, then counted. No run
// prints more than 20 times the image plus a megabyte.
TEST(ListTest, OutputIsBoundedByTheImage) {
  constexpr uint32_t kDepth = 5, kFiles = 20000;
  constexpr uint32_t kEntry = 14 + 2 * 255, kSection = 12 + kEntry;
  std::string img = LongChainImage(kDepth, u'\u4E2D');
  const uint32_t dirArea = kSection * kDepth + 12, listArea = 16 * kFiles;
  img.replace(0, 128 + 44, ImageHeaders(dirArea, listArea, 44 + dirArea + listArea));
  const size_t last = 128 + 44 + size_t{kSection} * kDepth;  // the deepest section
  Put32(img, last + 4, 44 + dirArea);
  Put32(img, last + 8, listArea);
  for (uint32_t i = 0; i < kFiles; ++i) {
    std::string entry(16, '\xFF');
    Put16(entry, 0, 16);
    Put16(entry, 2, 0x010E);
    Put32(entry, 4, 0x10);
    Put32(entry, 8, 0x7FFFFFF0);
    entry[12] = '\xFF';
    entry[13] = 1;
    Put16(entry, 14, static_cast<uint16_t>(0x4E00 + i));
    img += entry;
  }
  ScratchDir dir;
  WriteFile(dir / "image.bin", img);
  for (const Strings& args : {Strings{"-l", "image.bin"}, Strings{"-c", "image.bin"}, Strings{"out", "image.bin"}}) {
    SCOPED_TRACE(args[0]);
    ToolResult r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_LE(r.out.size(), 20 * img.size() + 1000000);
    EXPECT_EQ(r.lines.back(), "; Done");
    if (args[0] == "out") continue;  // names this host cannot make: nothing below them is made
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.starts_with("; error: truncated file ["); }),
              100);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "; error: and " + std::to_string(kFiles - 100) + " more like this"),
              r.lines.end());
  }
}

TEST(CheckTest, ModesAndTheirArguments) {
  ScratchDir dir;
  WriteFile(dir / "image.bin", WorkedImage());
  const Strings clean = Concat(kWorkedLayout, {kWorkedTotal, "; Done"});
  const Strings exact = Concat(kWorkedLayout, {kWorkedTotal, "; Free 0 bytes under the limit 356", "; Done"});
  const Strings tooLong = Concat(kWorkedLayout, {"; error: image ends on [0x164] past the limit [0x163]",
                                                 kWorkedTotal, "; Over the limit 355 by 1 byte", "; Done"});
  Strings listedTooLong = WorkedListLines(0);
  listedTooLong.insert(listedTooLong.end() - 1, "; Over the limit 355 by 1 byte");
  struct Case {
    Strings args;
    Strings lines;
    int status;
  } cases[] = {
      {{"-c", "image.bin"}, clean, 0},
      {{"-c", "image.bin", "-s", "356"}, exact, 0},
      {{"-c", "image.bin", "-s", "355"}, tooLong, 1},
      {{"-c", "image.bin", "-l", "-s", "355"}, tooLong, 1},  // -c wins over -l
      {{"-l", "image.bin", "-s", "355"}, listedTooLong, 0},
      {{"-l", "image.bin", "-p"}, WorkedListLines(0), 0},    // and over -p: nothing packed
      {{"out", "image.bin", "-l"}, WorkedListLines(0), 0},  // the directory is not used
      {{"", "image.bin", "-c"}, clean, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ListTree(dir.path()), Strings{"image.bin"});
    EXPECT_EQ(ReadFile(dir / "image.bin"), WorkedImage());
  }
}

// Each case damages the worked image in one way; the lines after the layout
// are the whole report. Warnings leave the image sound.
// Names Windows refuses: listed like any other and warned about by a check,
// with the same lines and exit status on every system (scripts/cross-check.py
// holds the two builds to each other on such an image too).
TEST(CheckTest, NamesWindowsRefusesGetOneVerdictEverywhere) {
  ScratchDir dir;
  WriteFile(dir / "image.bin", FilesImage({{u"a:b", "1"}, {u"aux.txt", "22"}, {u"CONIN$", "333"}}));
  const Strings layout = {"; Offset directories [0x2C]", "; Size directories [0xC]", "; Offset files [0x38]",
                          "; Size files [0x4C]", "; Offset data [0x84]"};
  ToolResult r = RunTool({"-l", "image.bin"}, dir.path());
  EXPECT_EQ(r.lines, Concat(layout, {"; Directory [/] on [0xAC] length [0xC]", ";  [a:b] on [0xB8] length [0x1]",
                                     ";  [aux.txt] on [0xCC] length [0x2]", ";  [CONIN$] on [0xE8] length [0x3]",
                                     "; Total 3 files, 1 directory, 6 bytes in files, image 272 bytes", "; Done"}));
  EXPECT_EQ(r.status, 0);
  r = RunTool({"-c", "image.bin"}, dir.path());
  EXPECT_EQ(r.lines, Concat(layout, {"; warning: [a:b] name not allowed on Windows on [0xB8]",
                                     "; warning: [aux.txt] name not allowed on Windows on [0xCC]",
                                     "; warning: [CONIN$] name not allowed on Windows on [0xE8]",
                                     "; Total 3 files, 1 directory, 6 bytes in files, image 272 bytes", "; Done"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ListTree(dir.path()), Strings{"image.bin"});
}

TEST(CheckTest, EveryKindOfProblemHasItsLine) {
  auto rename = [](std::string& img, size_t entry, const std::u16string& units) {
    for (size_t i = 0; i < units.size(); ++i) Put16(img, 128 + entry + 14 + 2 * i, units[i]);
  };
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    Strings lines;
    bool sound;
    uint32_t maxEnd = 0;
  } cases[] = {
      // Found by the walk, as an unpack reports them.
      {"file entry of the wrong kind", [](std::string& i) { Put16(i, 128 + 0xC8 + 2, 0x100E); },
       {"; error: not found data ID on [0x156]"}, false},
      {"section without its ID", [](std::string& i) { Put16(i, 128 + 0x88 + 2, 0x0CFE); },
       {"; error: not found section ID on [0x114]"}, false},
      {"name of length 0", [](std::string& i) { i[128 + 0xC8 + 13] = 0; },
       {"; error: length name is NULL on [0x156]"}, false},
      {"unsafe name", [&](std::string& i) { rename(i, 0x94, u"../ab"); },
       {"; error: unsafe name skipped [../ab] on [0x114]"}, false},
      {"loop", [](std::string& i) { Put32(i, 128 + 0x4C + 4, 0x34), Put32(i, 128 + 0x4C + 8, 0x2C); },
       {"; error: section already extracted on [0xAC]"}, false},
      {"file list shared",
       [](std::string& i) { Put32(i, 128 + 0x88 + 4, 0x94), Put32(i, 128 + 0x88 + 8, 0x34); },
       {"; error: [d22/] file list on bytes used before on [0x114]",
        "; error: entry already extracted on [0x114]"},
       false},
      {"list past the end of the image", [](std::string& i) { Put32(i, 128 + 0x60 + 8, 0x1000); },
       {"; error: [d1/] file list outside the file-list area on [0x148]",
        "; error: [d1/] file list on bytes used before on [0x158]", "; error: read on [0x164]"},
       false},
      {"image cut inside the contents", [](std::string& i) { i.resize(354); },
       {"; error: image ends on [0x164] past the end of the file on [0x162]",
        "; error: truncated file [bb.bin] length [0x2]"},
       false},
      // The headers.
      {"signature followed by a byte", [](std::string& i) { i[20] = 'x'; },
       {"; error: header byte [0x78] should be [0x0] on [0x14]"}, false},
      {"fixed byte of the image header", [](std::string& i) { i[42] = 0x0B; },
       {"; error: header byte [0xB] should be [0xA] on [0x2A]"}, false},
      {"volume header signature", [](std::string& i) { i[128] = 'r'; },
       {"; error: header byte [0x72] should be [0x52] on [0x80]"}, false},
      {"reserved header bytes", [](std::string& i) { i[100] = 1, i[101] = 2, i[128 + 40] = 3; },
       {"; warning: reserved header byte [0x1] should be [0x0] on [0x64]",
        "; warning: reserved header byte [0x3] should be [0x0] on [0xA8]"},
       true},
      {"body sizes differ", [](std::string& i) { Put32(i, 128 + 36, 0xE8); },
       {"; error: body size [0xE8] should be [0xE4] on [0xA4]"}, false},
      {"body smaller than its areas", [](std::string& i) { Put32(i, 36, 0xD4), Put32(i, 128 + 36, 0xD4); },
       {"; error: body size [0xD4] should be at least [0xD8] on [0x24]",
        "; error: [a.txt] contents outside the data area on [0x158]",
        "; error: file contents past the end of the image [a.txt]",
        "; error: [bb.bin] contents outside the data area on [0x160]",
        "; error: file contents past the end of the image [bb.bin]",
        "; error: [d1/x] contents outside the data area on [0x164]"},
       false},
      {"image ends past the limit", [](std::string&) {},
       {"; error: image ends on [0x164] past the limit [0x163]"}, false, 0x163},
      // The areas.
      {"directory area elsewhere", [](std::string& i) { Put32(i, 128 + 8, 0x30); },
       {"; error: directory area offset [0x30] should be [0x2C] on [0x88]",
        "; error: file-list area offset [0x94] should be [0x98] on [0x90]",
        "; error: not found section ID on [0xBC]"},
       false},
      {"file-list area overlapping the directory area", [](std::string& i) { Put32(i, 128 + 12, 0x6C); },
       {"; error: file-list area offset [0x94] should be [0x98] on [0x90]"}, false},
      {"section outside the directory area",
       [](std::string& i) { Put32(i, 128 + 12, 0x64), Put32(i, 128 + 16, 0x90), Put32(i, 128 + 20, 0x48); },
       {"; warning: [/] file list out of the writer's order on [0x114]",
        "; error: [d22/] section outside the directory area on [0x108]"},
       false},
      {"contents outside the data area", [](std::string& i) { Put32(i, 128 + 0xC8 + 8, 0xE8); },
       {"; error: [d1/x] contents outside the data area on [0x168]"},
       false},
      {"contents not on a multiple of 4", [](std::string& i) { Put32(i, 128 + 0xC8 + 8, 0xE2); },
       {"; error: [d1/x] contents not on a multiple of 4 on [0x162]"},
       false},
      {"contents overlapping", [](std::string& i) { Put32(i, 128 + 0x94 + 4, 9); },
       {"; error: [bb.bin] contents on bytes used before on [0x160]"},
       false},
      {"sections out of order",
       [](std::string& i) { Put32(i, 128 + 0x6C + 8, 0x88), Put32(i, 128 + 0x4C + 8, 0x7C); },
       {"; warning: [d1/e/] section out of the writer's order on [0x108]",
        "; warning: [d22/] section out of the writer's order on [0xFC]"},
       true},
      // Sections, lists and entries.
      {"section length", [](std::string& i) { Put16(i, 128 + 0x2C, 0x30); },
       {"; warning: [d1/] section out of the writer's order on [0xE0]",
        "; error: [/] section length [0x30] should be [0x34] on [0xAC]"},
       false},
      {"file-list size", [](std::string& i) { Put32(i, 128 + 0x2C + 8, 0x30); },
       {"; error: [/] file-list size [0x30] should be [0x34] on [0xB4]"},
       false},
      {"file-list offset without a list", [](std::string& i) { Put32(i, 128 + 0x7C + 4, 0x94); },
       {"; error: [d1/e/] file-list offset [0x94] should be [0x0] on [0x100]"}, false},
      {"directory size", [](std::string& i) { Put32(i, 128 + 0x38 + 4, 0x1D); },
       {"; error: [d1/] size [0x1D] should be [0x1C] on [0xBC]"}, false},
      {"directory without a section", [](std::string& i) { Put32(i, 128 + 0x4C + 8, 0); },
       {"; error: [d22/] has no section on [0xCC]"}, false},
      {"entry length", [](std::string& i) { Put16(i, 128 + 0x4C, 24); },
       {"; error: [d22/] entry length [0x18] should be [0x14] on [0xCC]",
        "; error: [/] section length [0x34] should be [0x38] on [0xAC]"},
       false},
      {"tag", [](std::string& i) { i[128 + 0x94 + 12] = 0; },
       {"; error: [a.txt] tag [0x0] should be [0xFF] on [0x120]"}, false},
      {"pad", [](std::string& i) { Put16(i, 128 + 0x4A, 0); },
       {"; error: [d1/] pad [0x0] should be [0xFFFF] on [0xCA]"}, false},
      // Names.
      {"name used twice", [&](std::string& i) { rename(i, 0x6C, u"x"); },
       {"; error: [d1/x/] name used twice on [0xEC]"}, false},
      {"names differing only in case", [&](std::string& i) { rename(i, 0x6C, u"X"); },
       {"; warning: [d1/X/] differs only in case from another name on [0xEC]"}, true},
      {"names out of order", [&](std::string& i) { rename(i, 0x94, u"c.txt"); },
       {"; warning: [bb.bin] out of the writer's order on [0x12C]"}, true},
      // One verdict on every system: a warning, and an unpack on Windows
      // refuses the name.
      {"name not allowed on Windows", [&](std::string& i) { rename(i, 0x94, u"a:txt"); },
       {"; warning: [a:txt] name not allowed on Windows on [0x114]"}, true},
      {"name beginning with a dot", [&](std::string& i) { rename(i, 0x94, u".atxt"); },
       {"; warning: [.atxt] begins with a dot, a pack leaves it out on [0x114]"}, true},
      // The mark the writer leaves for a file it could not read.
      {"file stored empty at offset 0", [](std::string& i) { Put32(i, 128 + 0xC8 + 8, 0); },
       {"; warning: [d1/x] stored empty at offset 0, its file was not read on [0x148]"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    std::string img = WorkedImage();
    c.damage(img);
    WriteFile(dir / "image.bin", img);
    const TCaptured run = Capture([&](TReport& r) { return CheckImage(r, dir / "image.bin", 0, c.maxEnd); });
    const bool sound = run.ok;
    const bool errors = run.errors;
    Strings lines = Lines(run.lines);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(Strings(lines.begin() + 5, lines.end()), c.lines);
    EXPECT_EQ(sound, c.sound);
    EXPECT_EQ(errors, !c.sound);
    EXPECT_EQ(ListTree(dir.path()), Strings{"image.bin"});
  }
}

// Two images in a dump with bytes around them that are no image, some
// looking almost like one.
struct TDump {
  std::string bytes;
  std::vector<uint32_t> images;
};

TDump MakeDump() {
  TDump dump;
  uint64_t state = 7;
  auto noise = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>((state = state * 6364136223846793005u + 1) >> 56);
    return s;
  };
  std::string nearly = WorkedImage().substr(0, 172);
  Put32(nearly, 128 + 16, 0x98);  // the file-list area does not follow the directory area
  dump.bytes = noise(1000) + "ROLF_image" + noise(300) + nearly + noise(77);
  dump.images.push_back(static_cast<uint32_t>(dump.bytes.size()));
  dump.bytes += WorkedImage() + noise(5000);
  dump.images.push_back(static_cast<uint32_t>(dump.bytes.size()));
  dump.bytes += WorkedImage().substr(0, 172);  // an image cut after its headers still counts
  return dump;
}

// Linux file systems hold names of up to 255 bytes. A check says so on
// every system, for files and directories alike.
TEST(CheckTest, NamesTooLongForLinuxAreWarnedAbout) {
  const std::string zhe = "\xD0\xB6";  // U+0436, two bytes in UTF-8
  auto repeat = [](const std::string& text, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += text;
    return out;
  };
  // The root holds two empty files: 85 letters (255 bytes) and 128 (256).
  const uint32_t first = 14 + 2 * 85, second = 14 + 2 * 128, listSize = first + second + 2;
  const uint32_t data = 44 + 12 + listSize;
  std::string files = ImageHeaders(12, listSize, data);
  files.resize(128 + data, '\xFF');
  Put16(files, 128 + 44, 12);
  Put16(files, 128 + 46, 0x0CFF);
  Put32(files, 128 + 48, 56);
  Put32(files, 128 + 52, listSize);
  for (auto [at, units] : {std::pair<uint32_t, uint32_t>{56, 85}, {56 + first, 128}}) {
    const size_t pos = 128 + at;
    Put16(files, pos, static_cast<uint16_t>(14 + 2 * units));
    Put16(files, pos + 2, 0x010E);
    Put32(files, pos + 4, 0);
    Put32(files, pos + 8, data);
    files[pos + 13] = static_cast<char>(units);
    for (size_t k = 0; k < units; ++k) Put16(files, pos + 14 + 2 * k, 0x0436);
  }
  const std::string dirName = repeat(zhe, 255) + "/";  // 511 bytes
  const std::string shown = repeat(zhe, 63) + "..." + repeat(zhe, 63) + "/";  // at most 256 bytes
  struct Case {
    const char* what;
    std::string image;
    Strings warnings;
  } cases[] = {
      {"files", files,
       {"; warning: [" + repeat(zhe, 128) + "] name over 255 bytes in UTF-8, too long for Linux on " +
        Bracketed(128 + 56 + first)}},
      {"directories", LongChainImage(2, u'\u0436'),
       {"; warning: [" + shown + "] name over 255 bytes in UTF-8, too long for Linux on [0xB8]",
        "; warning: [" + shown + "] name over 255 bytes in UTF-8, too long for Linux on [0x2D0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "image.bin", c.image);
    ToolResult r = RunTool({"-c", "image.bin"}, dir.path());
    ASSERT_GE(r.lines.size(), 6u);
    EXPECT_EQ(Strings(r.lines.begin() + 5, r.lines.end() - 2), c.warnings);  // before Total and Done
    EXPECT_EQ(r.lines.back(), "; Done");
    EXPECT_EQ(r.status, 0);
  }
}

// A directory of many files keeps few of their names while they come in the
// writer's order; what a check finds is the same as when it keeps them all.
TEST(CheckTest, NamesTwiceAmongThousandsOfFiles) {
  constexpr uint32_t kFiles = 5000, kList = 128, kData = kList + 24 * kFiles;
  // 5,000 empty files of 5-letter names "f0000" on, and the subdirectories
  // "f4700" (a file's name) and "F4800" (one differing only in case).
  auto image = [&](const std::vector<std::pair<uint32_t, std::string>>& renamed) {
    std::string img = ImageHeaders(84, 24 * kFiles, kData);
    img.resize(128 + kData, '\xFF');
    auto section = [&](uint32_t at, uint16_t length, uint32_t list, uint32_t listSize) {
      Put16(img, 128 + at, length);
      Put16(img, 128 + at + 2, 0x0CFF);
      Put32(img, 128 + at + 4, list);
      Put32(img, 128 + at + 8, listSize);
    };
    auto entry = [&](uint32_t at, uint16_t kind, uint32_t size, uint32_t offset, const std::string& name) {
      Put16(img, 128 + at, 24);
      Put16(img, 128 + at + 2, kind);
      Put32(img, 128 + at + 4, size);
      Put32(img, 128 + at + 8, offset);
      img[128 + at + 13] = 5;
      for (size_t k = 0; k < 5; ++k) Put16(img, 128 + at + 14 + 2 * k, static_cast<uint8_t>(name[k]));
    };
    section(44, 60, kList, 24 * kFiles);
    entry(56, 0x100E, 12, 104, "f4700");
    entry(80, 0x100E, 12, 116, "F4800");
    section(104, 12, 0, 0);
    section(116, 12, 0, 0);
    for (uint32_t i = 0; i < kFiles; ++i) {
      char name[8];
      std::snprintf(name, sizeof name, "f%04u", i);
      entry(kList + 24 * i, 0x010E, 0, kData, name);
    }
    for (const auto& [i, name] : renamed) entry(kList + 24 * i, 0x010E, 0, kData, name);
    return img;
  };
  auto at = [](uint32_t i) { return Bracketed(256 + 24 * i); };
  const std::string twin = "; warning: [f4499] differs only in case from another name on " + at(4500);
  const Strings dirs = {"; error: [f4700/] name used twice on [0xB8]",
                        "; warning: [F4800/] differs only in case from another name on [0xD0]"};
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> renamed;
    Strings lines;
  } cases[] = {
      {"in order", {{4499, "F4499"}, {4500, "f4499"}}, Concat({twin}, dirs)},
      // Names read again once the order is gone: every one the walk took,
      // on Windows too (where "f42:9" could not be made).
      {"out of order from the 4,901st file on",
       {{4300, "f42:9"}, {4499, "F4499"}, {4500, "f4499"}, {4900, "a0000"}, {4950, "f0001"},
        {4960, "f42:9"}},
       Concat({"; warning: [f42:9] name not allowed on Windows on " + at(4300), twin,
               "; warning: [a0000] out of the writer's order on " + at(4900),
               "; error: [f0001] name used twice on " + at(4950),
               "; error: [f42:9] name used twice on " + at(4960)},
              dirs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "image.bin", image(c.renamed));
    ToolResult r = RunTool({"-c", "image.bin"}, dir.path());
    ASSERT_GE(r.lines.size(), 6u);
    EXPECT_EQ(Strings(r.lines.begin() + 5, r.lines.end() - 2), c.lines);  // before Total and Done
    EXPECT_EQ(r.status, 1);
  }
}

// Each strength of "an image starts here" takes what the one below it takes
// and refuses more: the signature alone, then headers that agree on the
// body size, then a volume header as the writer makes it. ImageAt reads the
// same from a file, and tells where the image ends.
TEST(ScanTest, TheProbeHasThreeStrengths) {
  struct Case {
    const char* what;
    void (*change)(std::string&);
    bool signature, agree, plausible;
  } cases[] = {
      {"as written", [](std::string&) {}, true, true, true},
      {"signature in other case", [](std::string& i) { i[0] = 'r'; }, false, false, false},
      {"signature not ended by a zero byte", [](std::string& i) { i[10] = '!'; }, false, false, false},
      {"body sizes differ", [](std::string& i) { Put32(i, 128 + 36, 0xE8); }, true, false, false},
      {"volume signature broken", [](std::string& i) { i[128] = 'X'; }, true, true, false},
      {"directory area elsewhere", [](std::string& i) { Put32(i, 128 + 8, 48); }, true, true, false},
      {"file-list area elsewhere", [](std::string& i) { Put32(i, 128 + 16, 0x98); }, true, true, false},
      {"reserved bytes set", [](std::string& i) { i[128 + 24] = 1, i[100] = 1; }, true, true, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = WorkedImage();
    c.change(image);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
    EXPECT_EQ(ImageStartsAt(bytes, TImageProbe::kSignature), c.signature);
    EXPECT_EQ(ImageStartsAt(bytes, TImageProbe::kHeadersAgree), c.agree);
    EXPECT_EQ(ImageStartsAt(bytes, TImageProbe::kPlausible), c.plausible);
    WriteFile(dir / "dump.bin", std::string(1000, '\xFF') + image);
    THandle file = OpenForRead(dir / "dump.bin");
    ASSERT_NE(file, kNoHandle);
    uint64_t end = 0;
    EXPECT_EQ(ImageAt(file, 1000, TImageProbe::kHeadersAgree, &end), c.agree);
    if (c.agree) {
      EXPECT_EQ(end, 1000 + image.size());
    }
    EXPECT_FALSE(ImageAt(file, 999, TImageProbe::kSignature));
    EXPECT_FALSE(ImageAt(file, 1000 + image.size() - 100, TImageProbe::kSignature));  // fewer bytes than a header
    CloseFile(file);
  }
  // An entry of n name units takes 14 + 2n bytes, followed by two pad bytes
  // when that leaves its list off a multiple of 4.
  EXPECT_EQ(EntryLength(1), 16u);
  EXPECT_EQ(EntryLength(255), 524u);
  EXPECT_EQ(EntryPad(EntryLength(1)), 0u);
  EXPECT_EQ(EntryPad(EntryLength(2)), 2u);
  EXPECT_EQ(EntryPad(12 + EntryLength(1)), 0u);
}

TEST(ScanTest, FindsEveryImageWhereverThePiecesEnd) {
  ScratchDir dir;
  const TDump dump = MakeDump();
  WriteFile(dir / "dump.bin", dump.bytes);
  THandle file = OpenForRead(dir / "dump.bin");
  ASSERT_NE(file, kNoHandle);
  for (size_t piece : {size_t{1}, size_t{171}, size_t{172}, size_t{173}, size_t{1000}, size_t{1003},
                       size_t{4096}, kScanPiece}) {
    SCOPED_TRACE(piece);
    std::vector<uint32_t> found;
    uint64_t failedAt = 0;
    EXPECT_TRUE(FindImages(file, kScanEnd, piece, [&](uint32_t at) { found.push_back(at); }, &failedAt));
    EXPECT_EQ(found, dump.images);
  }
  CloseFile(file);
}

TEST(ScanTest, EveryModeHintsWhereImagesStart) {
  ScratchDir dir;
  const TDump dump = MakeDump();
  WriteFile(dir / "dump.bin", dump.bytes);
  WriteFile(dir / "none.bin", dump.bytes.substr(0, dump.images[0]));
#ifndef _WIN32
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
#endif
  const std::string notFound = "; error: incorrect file or header not found";
  const Strings hints = {"; hint: image header on [0x617], use -f 0x617",
                         "; hint: image header on [0x1B03], use -f 0x1B03"};
  ASSERT_EQ(dump.images, (std::vector<uint32_t>{0x617, 0x1B03}));
  struct Case {
    Strings args;
    Strings lines;
  } cases[] = {
      {{"out", "dump.bin"}, Concat({notFound}, hints)},
      {{"-l", "dump.bin", "-f", "0x633"}, Concat({notFound}, hints)},
      {{"-c", "dump.bin", "-f", "4"}, Concat({notFound}, hints)},
      {{"-c", "none.bin"}, {notFound, "; hint: no image header in the file"}},
#ifndef _WIN32
      {{"-l", "pipe"}, {notFound}},  // a pipe or a device is not searched
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, Concat(c.lines, {"; Done"}));
    EXPECT_EQ(r.status, 1);
  }
#ifdef _WIN32
  EXPECT_EQ(ListTree(dir.path()), (Strings{"dump.bin", "none.bin"}));
#else
  EXPECT_EQ(ListTree(dir.path()), (Strings{"dump.bin", "none.bin", "pipe"}));
#endif
  ToolResult r = RunTool({"-c", "dump.bin", "-f", "0x1B03"}, dir.path());
  EXPECT_EQ(r.status, 1);  // found, but cut short
}

// Start offsets are 32-bit: images are looked for in the first 4 GiB only.
// The same bound, lower, so that the test does not read 4 GiB.
TEST(ScanTest, OnlyBelowTheEnd) {
  ScratchDir dir;
  const TDump dump = MakeDump();
  WriteFile(dir / "dump.bin", dump.bytes);
  THandle file = OpenForRead(dir / "dump.bin");
  ASSERT_NE(file, kNoHandle);
  for (size_t piece : {size_t{1}, size_t{200}, kScanPiece}) {
    SCOPED_TRACE(piece);
    for (uint64_t end : {uint64_t{dump.images[1]}, uint64_t{dump.images[1]} + 1}) {
      std::vector<uint32_t> found;
      uint64_t failedAt = 0;
      EXPECT_TRUE(FindImages(file, end, piece, [&](uint32_t at) { found.push_back(at); }, &failedAt));
      EXPECT_EQ(found.size(), end > dump.images[1] ? 2u : 1u);
    }
  }
  CloseFile(file);
}

// The room after an image ending at 4 in a dump: the erased flash (0xFF)
// that follows it, across the 256 KiB pieces it is read in, up to the
// first other byte or the end of the file.
TEST(ScanTest, ErasedFlashAfterAnImageEndsAtTheFirstOtherByte) {
  ScratchDir dir;
  const size_t piece = 256 * 1024;
  struct Case {
    std::string after;  // the bytes after the 4 of the image
    uint64_t end;
  } cases[] = {
      {"", 4},
      {"\x5A" + std::string(10, '\xFF'), 4},
      {std::string(10, '\xFF'), 14},
      {std::string(10, '\xFF') + '\0' + std::string(10, '\xFF'), 14},
      {std::string(piece + 3, '\xFF') + "\xFE", 4 + piece + 3},
      {std::string(2 * piece, '\xFF'), 4 + 2 * piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    WriteFile(dir / "dump.bin", "IMG!" + c.after);
    const THandle file = OpenForRead(dir / "dump.bin");
    ASSERT_NE(file, kNoHandle);
    EXPECT_EQ(ErasedAfter(file, 4, 4 + c.after.size()), c.end);
    CloseFile(file);
  }
}

}  // namespace
