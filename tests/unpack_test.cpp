// The image reader, run in-process on the worked image and on damaged and
// hostile variants of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ApiFunc/ApiFunc.h"
#include "test_util.h"
#include "unpack/examine.h"
#include "unpack/unpack.h"

using namespace std::string_literals;

namespace {

using Strings = std::vector<std::string>;

class UnpackTest : public ::testing::Test {
 protected:
  // Unpacks `image` (written to img.bin) into out/ and returns the lines.
  Strings Unpack(const std::string& image, uint32_t startOffset = 0) {
    WriteFile(dir_ / "img.bin", image);
    return UnpackFile(dir_ / "img.bin", startOffset);
  }

  Strings UnpackFile(const std::string& imagePath, uint32_t startOffset = 0) {
    const TCaptured run = Capture([&](TReport& r) { return UnpackImage(r, imagePath, out_ + kPathSeparator, startOffset, overwrite_); });
    ok_ = run.ok;
    errors_ = run.errors;
    return Lines(run.lines);
  }

  // Names of the entries in the worked image, by body offset of the entry.
  static void Rename(std::string& img, size_t entryBodyOffset, const std::u16string& units) {
    for (size_t i = 0; i < units.size(); ++i) Put16(img, 128 + entryBodyOffset + 14 + 2 * i, units[i]);
  }

  ScratchDir dir_;
  std::string out_ = dir_ / "out";
  bool ok_ = false;
  bool errors_ = false;
  bool overwrite_ = false;  // "-o"
};

TEST_F(UnpackTest, WorkedImageAtOffsetsZeroAndSixteen) {
  for (uint32_t offset : {0u, 16u}) {
    SCOPED_TRACE(offset);
    std::string image = std::string(offset, '\x5A') + WorkedImage();
    EXPECT_EQ(Unpack(image, offset), WorkedUnpackLines("out", offset));
    EXPECT_TRUE(ok_);
    EXPECT_FALSE(errors_);
    EXPECT_EQ(SnapshotTree(out_), (std::vector<std::pair<std::string, std::string>>{
                                      {"a.txt", "hello"},
                                      {"bb.bin", std::string("\x01\x02\x03\x04", 4)},
                                      {"d1/", "/"},
                                      {"d1/e/", "/"},
                                      {"d1/x", ""},
                                      {"d22/", "/"}}));
  }
}

TEST_F(UnpackTest, EmptyImageCreatesOnlyTheTarget) {
  std::string img = ImageHeaders(12, 0, 56) + "\x0C\x00\xFF\x0C"s + std::string(8, '\0');
  EXPECT_EQ(Unpack(img), Native(Strings{"; Offset directories [0x2C]", "; Size directories [0xC]",
                                        "; Offset files [0x38]", "; Size files [0x0]",
                                        "; Offset data [0x38]", "; Extracting [out/] on [0xAC] length [0xC]"}));
  EXPECT_TRUE(ListTree(out_).empty());
  EXPECT_FALSE(errors_);
}

TEST_F(UnpackTest, HeaderErrorsCreateNothing) {
  const Strings notFound = {"; error: incorrect file or header not found",
                            "; hint: no image header in the file"};
  struct Case {
    const char* what;
    std::string image;
    Strings lines;
  } cases[] = {
      {"shorter than the signature", "ROLF_im", notFound},
      {"signature in other case", "rolf_image" + WorkedImage().substr(10), notFound},
      {"signature followed by more text", "ROLF_images" + WorkedImage().substr(11), notFound},
      {"image header cut short", WorkedImage().substr(0, 127), notFound},
      {"volume header cut short", WorkedImage().substr(0, 171), {"; error: incorrect file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Unpack(c.image), c.lines);
    EXPECT_FALSE(ok_);
    EXPECT_FALSE(Exists(out_));
  }
}

// Each case damages one field of the worked image; a damaged section stops
// that directory only, and the walk goes on with its parent's next entry.
TEST_F(UnpackTest, DamagedSectionsStopOnlyTheirDirectory) {
  struct Case {
    const char* what;
    size_t bodyPos;  // where the 16-bit value goes
    uint16_t value;
    Strings lines;   // after the layout lines
    Strings tree;
  } cases[] = {
      {"file entry of the wrong kind", 0xC8 + 2, 0x100E,
       {"; Extracting [out/] on [0xAC] length [0x34]", ";  [a.txt] on [0x114] length [0x5]",
        ";  [bb.bin] on [0x12C] length [0x4]", "; Extracting [d1/] on [0xE0] length [0x1C]",
        "; error: not found data ID on [0x156]", "; Extracting [d22/] on [0x108] length [0xC]"},
       {"a.txt", "bb.bin", "d1/", "d22/"}},
      {"directory entry of the wrong kind", 0x38 + 2, 0x010E,
       {"; Extracting [out/] on [0xAC] length [0x34]", ";  [a.txt] on [0x114] length [0x5]",
        ";  [bb.bin] on [0x12C] length [0x4]", "; error: not found directory ID on [0xC6]"},
       {"a.txt", "bb.bin"}},
      {"file name of length 0", 0x94 + 12, 0x00FF,
       {"; Extracting [out/] on [0xAC] length [0x34]", "; error: length name is NULL on [0x122]"},
       {}},
      {"section without its ID", 0x88 + 2, 0x0CFE,
       {"; Extracting [out/] on [0xAC] length [0x34]", ";  [a.txt] on [0x114] length [0x5]",
        ";  [bb.bin] on [0x12C] length [0x4]", "; Extracting [d1/] on [0xE0] length [0x1C]",
        ";  [x] on [0x148] length [0x0]", "; Extracting [e/] on [0xFC] length [0xC]",
        "; error: not found section ID on [0x114]"},
       {"a.txt", "bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}},
      {"directory entry with offset 0", 0x4C + 8, 0,
       {"; Extracting [out/] on [0xAC] length [0x34]", ";  [a.txt] on [0x114] length [0x5]",
        ";  [bb.bin] on [0x12C] length [0x4]", "; Extracting [d1/] on [0xE0] length [0x1C]",
        ";  [x] on [0x148] length [0x0]", "; Extracting [e/] on [0xFC] length [0xC]"},
       {"a.txt", "bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}},
      {"directory entry with size 11", 0x38 + 4, 11,
       {"; Extracting [out/] on [0xAC] length [0x34]", ";  [a.txt] on [0x114] length [0x5]",
        ";  [bb.bin] on [0x12C] length [0x4]", "; Extracting [d22/] on [0x108] length [0xC]"},
       {"a.txt", "bb.bin", "d1/", "d22/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    out_ = fresh / "out";
    std::string img = WorkedImage();
    Put16(img, 128 + c.bodyPos, c.value);
    EXPECT_EQ(Unpack(img), Concat(kWorkedLayout, Native(c.lines)));
    EXPECT_EQ(ListTree(out_), c.tree);
    EXPECT_TRUE(ok_);
  }
}

TEST_F(UnpackTest, FileListLongerThanTheImageEndsInAReadError) {
  std::string img = WorkedImage();
  Put32(img, 128 + 0x60 + 8, 0x1000);  // d1's list claims far more than there is
  Strings lines = Unpack(img);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "; error: read on [0x164]");
  EXPECT_EQ(lines.back(), Native("; Extracting [d22/] on [0x108] length [0xC]"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ";  [x] on [0x148] length [0x0]"), 1);
  EXPECT_TRUE(errors_);
}

TEST_F(UnpackTest, FileDataPastTheEndIsSalvagedAndReported) {
  std::string img = WorkedImage().substr(0, 354);  // bb.bin loses its last two bytes
  Strings lines = Unpack(img);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      Native("; error: truncated file [" + out_ + "/bb.bin] length [0x2]")),
            lines.end());
  EXPECT_EQ(ReadFile(out_ + "/bb.bin"), std::string("\x01\x02", 2));
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");
  EXPECT_TRUE(errors_);
}

TEST_F(UnpackTest, HostileNamesAreRefusedAndNothingLeavesTheTarget) {
  struct Case {
    const char* what;
    size_t entry;  // body offset of the entry renamed
    std::u16string name;
    std::string line;
    Strings tree;
  } cases[] = {
      {"file named ..", 0x94, u"..\0xy"s, "; error: unsafe name skipped [..] on [0x114]",
       {"bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}},
      {"file with a separator", 0x94, u"../ax", "; error: unsafe name skipped [../ax] on [0x114]",
       {"bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}},
      {"file with an empty name", 0x94, u"\0a.tx"s, "; error: unsafe name skipped [] on [0x114]",
       {"bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}},
      {"file named .", 0xC8, u".", "; error: unsafe name skipped [.] on [0x148]",
       {"a.txt", "bb.bin", "d1/", "d1/e/", "d22/"}},
      {"directory named ..", 0x38, u"..", "; error: unsafe name skipped [..] on [0xB8]",
       {"a.txt", "bb.bin", "d22/"}},
      {"directory with a separator", 0x4C, u"a/b", "; error: unsafe name skipped [a/b] on [0xCC]",
       {"a.txt", "bb.bin", "d1/", "d1/e/", "d1/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    out_ = fresh / "deep/out";
    MakeDirs(fresh / "deep");
    std::string img = WorkedImage();
    Rename(img, c.entry, c.name);
    Strings lines = Unpack(img);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    EXPECT_EQ(ListTree(out_), c.tree);
    EXPECT_EQ(ListTree(fresh / "deep"), Concat({"out/"}, [&] {
                Strings t;
                for (const auto& p : c.tree) t.push_back("out/" + p);
                return t;
              }()));
    EXPECT_TRUE(errors_);
  }
}

// A name may hold any character but a line printed may not: a line break
// in a name must not split its line (nor let an image forge one), and no
// control character reaches the terminal. The file keeps its real name.
TEST_F(UnpackTest, ControlCharactersInNamesPrintAsQuestionMarks) {
#ifdef _WIN32
  // Windows allows no C0 control in a name (windows_test.cpp), but DEL and
  // the C1 controls.
  const std::u16string name = u"\x7F\u0085\u00A9\u009Bx";
  const std::string file = "\x7F\u0085\u00A9\u009Bx", printed = "??\u00A9?x";
#else
  const std::u16string name = u"\n\x1B\u0085\u00A9\x7F";
  const std::string file = "\n\x1B\u0085\u00A9\x7F", printed = "???\u00A9?";
#endif
  std::string img = WorkedImage();
  Rename(img, 0x94, name);  // a.txt, five units
  Strings lines = Unpack(img);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[6], ";  [" + printed + "] on [0x114] length [0x5]");
  EXPECT_EQ(ReadFile(out_ + "/" + file), "hello");
  EXPECT_FALSE(errors_);
}

TEST_F(UnpackTest, SectionLoopIsBroken) {
  std::string img = WorkedImage();
  Put32(img, 128 + 0x4C + 4, 0x34);  // d22 points back at the root section
  Put32(img, 128 + 0x4C + 8, 0x2C);
  Strings lines = Unpack(img);
  EXPECT_EQ(lines.back(), "; error: section already extracted on [0xAC]");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("; Extracting", 0) == 0; }),
            3);
  EXPECT_TRUE(Exists(out_ + "/d22"));
}

// A hostile image can point many directories at one file list, or many
// files at the same contents, so that a few kilobytes would unpack into a
// flood of files. Each entry is used once and the contents copied never
// pass the length of the image.
// Contents past the image's end (start offset + 128 + body) are still
// written, with an error line, but together no more than the image's own
// size, however long the file: here a sparse one of 1.5 GiB.
TEST_F(UnpackTest, ContentsPastTheImageEndAreBoundedByItsSize) {
  std::string img = WorkedImage();
  Put32(img, 128 + 0x94 + 4, 0xFFFFFFFF);  // a.txt: 4 GiB from 1 GiB on
  Put32(img, 128 + 0x94 + 8, 0x40000000);
  Put32(img, 128 + 0xAC + 4, 0x10000000);  // bb.bin: 256 MiB from 1.25 GiB on
  Put32(img, 128 + 0xAC + 8, 0x50000000);
  SetLength(dir_ / "img.bin", 0x60000000);
  {
    THandle f = OpenForUpdate(dir_ / "img.bin");
    ASSERT_NE(f, kNoHandle);
    ASSERT_TRUE(WriteAt(f, 0, img.data(), img.size()));
    ASSERT_TRUE(CloseFile(f));
  }
  // The lines about the two files, for their paths `a` and `b`.
  auto fileLines = [](const std::string& a, const std::string& b) {
    return Strings{";  [a.txt] on [0x114] length [0xFFFFFFFF]",
                   "; error: more file contents than the image holds, truncated [" + a + "] length [0x164]",
                   "; error: file contents past the end of the image [" + a + "]",
                   ";  [bb.bin] on [0x12C] length [0x10000000]",
                   "; error: more file contents than the image holds, truncated [" + b + "] length [0x0]"};
  };
  Strings lines = UnpackFile(dir_ / "img.bin");
  ASSERT_GE(lines.size(), 11u);
  const Strings worked = WorkedUnpackLines("out", 0);
  EXPECT_EQ(Strings(lines.begin(), lines.begin() + 6), Strings(worked.begin(), worked.begin() + 6));
  EXPECT_EQ(Strings(lines.begin() + 6, lines.begin() + 11),
            fileLines(Native(out_ + "/a.txt"), Native(out_ + "/bb.bin")));
  EXPECT_TRUE(errors_);
  // The image's own size, 128 + 0xE4 bytes, all from past its end.
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), std::string(128 + 0xE4, '\0'));
  EXPECT_EQ(ReadFile(out_ + "/bb.bin"), "");
  // Listing finds the same.
  const TCaptured listed = Capture([&](TReport& r) { return ListImage(r, dir_ / "img.bin", 0); });
  EXPECT_FALSE(listed.ok);
  Strings listLines = Lines(listed.lines);
  ASSERT_GE(listLines.size(), 11u);
  EXPECT_EQ(Strings(listLines.begin() + 6, listLines.begin() + 11), fileLines("a.txt", "bb.bin"));
}

// Files whose contents overlap inside a small image at the start of a
// large sparse file: together they get no more than the image's own size,
// 128 + its body, not the file's.
TEST_F(UnpackTest, OverlappingContentsInALargeFileAreBoundedByTheImage) {
  std::string img = WorkedImage();  // body 0xE4 bytes
  for (size_t entry : {0x94, 0xAC, 0xC8}) {  // a.txt, bb.bin, d1/x: the whole body each
    Put32(img, 128 + entry + 4, 0xE4);
    Put32(img, 128 + entry + 8, 0);
  }
  SetLength(dir_ / "img.bin", uint64_t{1} << 30);
  {
    THandle f = OpenForUpdate(dir_ / "img.bin");
    ASSERT_NE(f, kNoHandle);
    ASSERT_TRUE(WriteAt(f, 0, img.data(), img.size()));
    ASSERT_TRUE(CloseFile(f));
  }
  const Strings lines = UnpackFile(dir_ / "img.bin");
  EXPECT_TRUE(errors_);
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), img.substr(128, 0xE4));
  EXPECT_EQ(ReadFile(out_ + "/bb.bin"), img.substr(128, 128));
  EXPECT_EQ(ReadFile(out_ + "/d1/x"), "");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      Native("; error: more file contents than the image holds, truncated [" + out_ +
                             "/bb.bin] length [0x80]")),
            lines.end());
}

TEST_F(UnpackTest, SharedListsAndContentsAreUsedOnce) {
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uint32_t>> fields;  // body position, 32-bit value
    std::string line;
    std::vector<std::pair<std::string, size_t>> lengths;  // file, length after the run
  } cases[] = {
      {"d22 given the root's file list", {{0x88 + 4, 0x94}, {0x88 + 8, 0x34}},
       "; error: entry already extracted on [0x114]",
       {{"a.txt", 5}, {"bb.bin", 4}, {"d1/x", 0}}},
      {"d1's list starting inside the root's", {{0x60 + 4, 0xAC}, {0x60 + 8, 0x18}},
       "; error: entry already extracted on [0x12C]",
       {{"a.txt", 5}, {"bb.bin", 4}}},
      {"two files claiming the whole image", {{0x94 + 4, 356}, {0x94 + 8, 0}, {0xAC + 4, 356}, {0xAC + 8, 0}},
       "; error: more file contents than the image holds, truncated [OUT/bb.bin] length [0x80]",
       {{"a.txt", 356 - 128}, {"bb.bin", 128}, {"d1/x", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    out_ = fresh / "out";
    std::string img = WorkedImage();
    for (const auto& [pos, value] : c.fields) Put32(img, 128 + pos, value);
    Strings lines = Unpack(img);
    std::string line = c.line;
    if (size_t at = line.find("OUT"); at != std::string::npos) line.replace(at, 3, out_);
    line = Native(line);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
    EXPECT_TRUE(errors_);
    EXPECT_FALSE(Exists(out_ + "/d22/a.txt"));
    for (const auto& [name, length] : c.lengths) EXPECT_EQ(ReadFile(out_ + "/" + name).size(), length) << name;
  }
}

TEST_F(UnpackTest, DeepNestingEndsWithoutExhaustingTheStack) {
  // Each section holds one subdirectory "a" whose section follows it.
#ifdef _WIN32
  // Past MAX_PATH, and deeper than the walk keeps directories open, so it
  // comes back up by "..". Wine, which runs these tests, takes time that
  // grows with the cube of the depth here; the walk is the same code as
  // on Linux, where it is tested 30,000 levels deep.
  const uint32_t depth = 200;
#else
  const uint32_t depth = 30000;
#endif
  const std::string img = ChainImage(depth);
  Strings lines = Unpack(img);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind(Native("; Extracting [a/]"), 0) == 0; }),
            depth);
  // Far past the host's longest path, every level is made.
  EXPECT_FALSE(errors_);
  size_t made = 0;
  EXPECT_EQ(DescribeChain(out_, &made), "");
  EXPECT_EQ(made, depth);
}

TEST_F(UnpackTest, ExistingFilesAreReplacedButNeverTheImage) {
  overwrite_ = true;
  MakeDirs(out_);
  WriteFile(out_ + "/a.txt", "older and longer contents");
  EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");

  // The image itself lies in the target under the name of an entry.
  WriteFile(out_ + "/bb.bin", WorkedImage());
  Strings lines = UnpackFile(out_ + "/bb.bin");
  EXPECT_NE(std::find(lines.begin(), lines.end(), Native("; error: cannot create file [" + out_ + "/bb.bin]")),
            lines.end());
  EXPECT_EQ(ReadFile(out_ + "/bb.bin"), WorkedImage());
  EXPECT_TRUE(errors_);
}

// Files already in the target are overwritten in place and cut to the
// length that was extracted, also when the image ends early.
TEST_F(UnpackTest, ExistingFilesEndUpExactlyAsExtracted) {
  struct Case {
    const char* what;
    std::string old;  // contents of a.txt and bb.bin before the run
    size_t imageLength;
    std::string a, bb;
  } cases[] = {
      {"older and longer", "older and longer contents", WorkedImage().size(), "hello",
       std::string("\x01\x02\x03\x04", 4)},
      {"older and shorter", "x", WorkedImage().size(), "hello", std::string("\x01\x02\x03\x04", 4)},
      {"same length", "12345", WorkedImage().size(), "hello", std::string("\x01\x02\x03\x04", 4)},
      {"image cut inside bb.bin", "older and longer contents", 354, "hello", std::string("\x01\x02", 2)},
      {"image cut before bb.bin", "older and longer contents", 352, "hello", ""},
  };
  overwrite_ = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    out_ = fresh / "out";
    MakeDirs(out_);
    WriteFile(out_ + "/a.txt", c.old);
    WriteFile(out_ + "/bb.bin", c.old);
    Unpack(WorkedImage().substr(0, c.imageLength));
    EXPECT_EQ(ReadFile(out_ + "/a.txt"), c.a);
    EXPECT_EQ(ReadFile(out_ + "/bb.bin"), c.bb);
    EXPECT_EQ(errors_, c.imageLength < WorkedImage().size());
  }
}

#ifndef _WIN32
// (Windows: see windows_test.cpp.)
TEST_F(UnpackTest, LinksInTheTargetAreNotFollowed) {
  ScratchDir outside;
  WriteFile(outside / "victim", "keep");
  MakeDirs(out_);
  ASSERT_EQ(symlink((outside / "victim").c_str(), (out_ + "/a.txt").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (out_ + "/d1").c_str()), 0);
  overwrite_ = true;
  Strings lines = Unpack(WorkedImage());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "; error: cannot create file [" + out_ + "/a.txt]: is a link"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "; error: cannot create directory [" + out_ + "/d1]"),
            lines.end());
  EXPECT_EQ(ListTree(outside.path()), Strings{"victim"});
  EXPECT_EQ(ReadFile(outside / "victim"), "keep");
  EXPECT_TRUE(errors_);
}
#endif

// What an unpack over an earlier copy leaves: equal files untouched (the
// same file, the same time), and nothing at all written when anything the
// image would write differs from what is there, unless -o.
TEST_F(UnpackTest, AnEarlierCopyIsKeptUnlessAsked) {
  using Tree = std::vector<std::pair<std::string, std::string>>;
  auto stamp = [](const std::string& path) {
    return std::make_pair(InfoOfPath(path, false).id, std::filesystem::last_write_time(path));
  };
  const std::string hint =
      "; hint: to pack this folder into the image, add -p; to replace these files with the image's, add -o";
  MakeDirs(out_);
  Unpack(WorkedImage());
  const Tree worked = SnapshotTree(out_);
  const auto a = stamp(out_ + "/a.txt"), x = stamp(out_ + "/d1/x");
  EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
  EXPECT_TRUE(ok_);
  EXPECT_FALSE(errors_);
  EXPECT_EQ(stamp(out_ + "/a.txt"), a);
  EXPECT_EQ(stamp(out_ + "/d1/x"), x);

  struct Case {
    const char* what;
    std::function<void(const std::string& out)> change;
    Strings differing;  // inside out/
    bool replacedByO;   // -o puts the image's file there
  } cases[] = {
      {"contents", [](const std::string& o) { WriteFile(o + "/a.txt", "hellO"); }, {"a.txt"}, true},
      {"longer", [](const std::string& o) { WriteFile(o + "/bb.bin", "\x01\x02\x03\x04\xFF"); }, {"bb.bin"}, true},
      {"emptied", [](const std::string& o) { WriteFile(o + "/a.txt", ""); }, {"a.txt"}, true},
      {"a folder for a file",
       [](const std::string& o) {
         RemoveFile(o + "/d1/x");
         MakeDirs(o + "/d1/x");
       },
       {"d1/x"}, false},
      {"a file for a folder",
       [](const std::string& o) {
         RemoveTree(o + "/d22");
         WriteFile(o + "/d22", "");
       },
       {"d22"}, false},
      {"two at once",
       [](const std::string& o) {
         WriteFile(o + "/a.txt", "Hello");
         WriteFile(o + "/d1/x", "now something");
       },
       {"a.txt", "d1/x"}, true},
      {"a file the image does not hold", [](const std::string& o) { WriteFile(o + "/mine.txt", "mine"); }, {}, true},
#ifndef _WIN32
      {"a link to an equal file",
       [](const std::string& o) {
         WriteFile(o + "/../elsewhere", "hello");
         RemoveFile(o + "/a.txt");
         ASSERT_EQ(symlink((o + "/../elsewhere").c_str(), (o + "/a.txt").c_str()), 0);
       },
       {"a.txt"}, false},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    out_ = fresh / "out";
    MakeDirs(out_);
    overwrite_ = false;
    Unpack(WorkedImage());
    c.change(out_);
    const Tree before = SnapshotTree(out_);
    Strings lines = Unpack(WorkedImage());
    if (c.differing.empty()) {
      EXPECT_EQ(lines, WorkedUnpackLines("out", 0));
      EXPECT_TRUE(ok_);
      continue;
    }
    Strings expected = kWorkedLayout;
    for (const std::string& path : c.differing)
      expected.push_back(Native("; error: [" + out_ + "/" + path + "] differs from the image, not replaced"));
    expected.push_back(hint);
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(ok_);
    EXPECT_EQ(SnapshotTree(out_), before);
    overwrite_ = true;
    Unpack(WorkedImage());
    if (c.replacedByO) {
      EXPECT_EQ(SnapshotTree(out_), worked);
      EXPECT_FALSE(errors_);
    } else {
      EXPECT_TRUE(errors_);  // a link, a folder or a file where the other goes is left alone
    }
  }
}

// Past twenty differing files only their count is printed; every byte
// value survives the comparison; of two entries with one name the later is
// the one compared.
TEST_F(UnpackTest, ManyDifferingFilesAreCounted) {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(i);
  std::vector<std::pair<std::u16string, std::string>> files;
  for (int i = 0; i < 25; ++i)
    files.push_back({u"\u0444\u0430\u0439\u043B" + std::u16string(1, static_cast<char16_t>(u'a' + i)), bytes});
  MakeDirs(out_);
  Unpack(FilesImage(files));
  EXPECT_FALSE(errors_);
  EXPECT_EQ(Unpack(FilesImage(files)).size(), 5u + 1 + 25);  // layout, section, files: nothing differs
  EXPECT_FALSE(errors_);
  for (int i = 0; i < 25; ++i) files[i].second[i] ^= 0x80;
  Strings lines = Unpack(FilesImage(files));
  ASSERT_EQ(lines.size(), 5u + 20 + 2);
  EXPECT_EQ(lines[5], Native("; error: [" + out_ + "/файлa] differs from the image, not replaced"));
  EXPECT_EQ(lines[25], "; error: and 5 more files differ");
  EXPECT_EQ(ReadFile(out_ + "/файлa"), bytes);

  ScratchDir fresh;
  out_ = fresh / "out";
  MakeDirs(out_);
  WriteFile(out_ + "/p", "second");
  lines = Unpack(FilesImage({{u"p", "first"}, {u"p", "second"}}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("differs") != std::string::npos; }),
            0);
  EXPECT_EQ(ReadFile(out_ + "/p"), "second");
}

TEST_F(UnpackTest, MissingImageOrTargetIsAnError) {
  EXPECT_EQ(UnpackFile(dir_ / "none.bin"), Strings{"; error: cannot open image [" + dir_ / "none.bin" + "]: no such file"});
  EXPECT_FALSE(ok_);

  out_ = dir_ / "missing/out";
  Strings lines = Unpack(WorkedImage());
  EXPECT_EQ(lines.back(), Native("; error: cannot create directory [" + out_ + "/]: its parent folder does not exist"));
  EXPECT_FALSE(ok_);
}

TEST_F(UnpackTest, PositionsBeyondFourGigabytesDoNotWrap) {
  // A sparse dump with the image near the end of the 32-bit range.
  const uint32_t offset = 0xFFFFFFF0;
  const std::string path = dir_ / "dump.bin";
  WriteFile(path, "");
  {
    THandle f = OpenForUpdate(path);
    ASSERT_NE(f, kNoHandle);
    const std::string img = WorkedImage();
    ASSERT_TRUE(WriteAt(f, offset, img.data(), img.size()));  // a sparse file where the system has them
    ASSERT_TRUE(CloseFile(f));
  }
  Strings lines = UnpackFile(path, offset);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[5], Native("; Extracting [out/] on [0x10000009C] length [0x34]"));
  EXPECT_EQ(lines[11], Native("; Extracting [d22/] on [0x1000000F8] length [0xC]"));
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");
  EXPECT_FALSE(errors_);
}

}  // namespace
