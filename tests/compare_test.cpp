// Comparing (-d), the size lines and quiet runs, end to end: the built
// rivlet run in a scratch directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Each case edits a copy of the worked tree; comparing the copy with the
// worked image, and the copy's own image with it, tells the same lines.
TEST(CompareTest, TreeAndImageAgainstAnImage) {
  struct Case {
    const char* what;
    std::function<void(const ScratchDir&)> edit;
    Strings lines;  // the differences
  } cases[] = {
      {"equal", [](const ScratchDir&) {}, {}},
      {"a name with a dot is left out", [](const ScratchDir& d) { WriteFile(d / "ed/d1/.hidden", "x"); }, {}},
      {"file added", [](const ScratchDir& d) { WriteFile(d / "ed/d1/new", "abc"); },
       {"; added [d1/new] length [0x3]"}},
      {"file removed", [](const ScratchDir& d) { fs::remove(d / "ed/bb.bin"); },
       {"; removed [bb.bin] length [0x4]"}},
      {"file grown", [](const ScratchDir& d) { WriteFile(d / "ed/a.txt", "hello!"); },
       {"; changed [a.txt] length [0x5] to [0x6]"}},
      {"file shrunk", [](const ScratchDir& d) { WriteFile(d / "ed/a.txt", "hell"); },
       {"; changed [a.txt] length [0x5] to [0x4]"}},
      {"same length, other bytes", [](const ScratchDir& d) { WriteFile(d / "ed/bb.bin", "\x01\x02\x03\x05"); },
       {"; changed [bb.bin] contents"}},
      {"directory added, with what it holds",
       [](const ScratchDir& d) { MakeDirs(d / "ed/new/inner"), WriteFile(d / "ed/new/inner/f", "f"); },
       {"; added [new/]"}},
      {"directory removed, with what it held", [](const ScratchDir& d) { fs::remove_all(d / "ed/d1"); },
       {"; removed [d1/]"}},
      // Removed and made anew: Wine may keep the old case on a rename.
      {"a rename that only changes case",
       [](const ScratchDir& d) { fs::remove(d / "ed/a.txt"), WriteFile(d / "ed/A.txt", "hello"); },
       {"; added [A.txt] length [0x5]", "; removed [a.txt] length [0x5]"}},
      {"several, in the writer's order",
       [](const ScratchDir& d) {
         WriteFile(d / "ed/d1/x", "now");
         WriteFile(d / "ed/0", "");
         fs::remove_all(d / "ed/d22");
         MakeDirs(d / "ed/d1/e2");
       },
       {"; added [0] length [0x0]", "; changed [d1/x] length [0x0] to [0x3]", "; added [d1/e2/]",
        "; removed [d22/]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "image.bin", WorkedImage());
    MakeWorkedTree(dir / "ed");
    c.edit(dir);
    // The size lines tell of the source as a pack makes it.
    ToolResult packed = RunTool({"ed", "ed.img", "-p", "-q"}, dir.path());
    ASSERT_EQ(packed.status, 0);
    Strings expected = c.lines;
    expected.push_back(packed.lines.front());
    expected.push_back(c.lines.empty() ? "; Same" : "; Differences " + std::to_string(c.lines.size()));
    expected.push_back("; Done");
    for (const char* source : {"ed", "ed.img"}) {
      SCOPED_TRACE(source);
      ToolResult r = RunTool({source, "image.bin", "-d"}, dir.path());
      EXPECT_EQ(r.lines, expected);
      EXPECT_EQ(r.status, c.lines.empty() ? 0 : 1);
    }
    EXPECT_EQ(ReadFile(dir / "image.bin"), WorkedImage());
  }
}

TEST(CompareTest, ContentsBeyondOneWindow) {
  // Larger than the pieces contents are read in, differing near the end.
  ScratchDir dir;
  std::string big(700 * 1024 + 3, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  MakeDirs(dir / "ed");
  WriteFile(dir / "ed/big", big);
  WriteFile(dir / "ed/small", "s");
  ASSERT_EQ(RunTool({"ed", "image.bin", "-p"}, dir.path()).status, 0);
  ToolResult r = RunTool({"ed", "image.bin", "-d", "-q"}, dir.path());
  EXPECT_EQ(r.lines, (Strings{"; Total 2 files, 1 directory, 716804 bytes in files, image 717036 bytes",
                              "; Same", "; Done"}));
  EXPECT_EQ(r.status, 0);
  big[big.size() - 2] ^= 1;
  WriteFile(dir / "ed/big", big);
  r = RunTool({"ed", "image.bin", "-d"}, dir.path());
  EXPECT_EQ(r.lines[0], "; changed [big] contents");
  EXPECT_EQ(r.status, 1);
}

TEST(CompareTest, WhereTheImagesAreAndWhatFails) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  WriteFile(dir / "image.bin", WorkedImage());
  WriteFile(dir / "at16.bin", std::string(16, '\x5A') + WorkedImage());
  WriteFile(dir / "dump.bin", std::string(1000, '\x5A') + WorkedImage() + std::string(10, '\x5A'));
  WriteFile(dir / "two.bin", WorkedImage() + WorkedImage());
  WriteFile(dir / "none.bin", std::string(500, '\x5A'));
  std::string damaged = WorkedImage();
  Put16(damaged, 128 + 0xC8 + 2, 0x100E);  // x is no file entry: d1's walk stops there
  WriteFile(dir / "damaged.bin", damaged);
  const Strings same = {kWorkedTotal, "; Same", "; Done"};
  struct Case {
    Strings args;
    Strings lines;
    int status;
  } cases[] = {
      {{"root", "at16.bin", "-d", "-f", "16"}, same, 0},
      // An image found in a dump, at 0 first.
      {{"dump.bin", "image.bin", "-d"}, same, 0},
      {{"two.bin", "image.bin", "-d"}, same, 0},
      // -d wins over the other modes: nothing is packed, listed or checked.
      {{"root", "image.bin", "-p", "-c", "-l", "-d"}, same, 0},
      {{"root", "image.bin", "-d", "-s", "400"},
       {kWorkedTotal, "; Free 44 bytes under the limit 400", "; Same", "; Done"}, 0},
      {{"root", "image.bin", "-d", "-s", "355"},
       {kWorkedTotal, "; Over the limit 355 by 1 byte", "; Same", "; Done"}, 0},
      // Failures: status 2.
      {{"root", "missing.bin", "-d"}, {"; error: cannot open image [missing.bin]: no such file", "; Done"}, 2},
      {{"missing", "image.bin", "-d"}, {Native("; error: cannot read directory [missing/]"), "; Done"}, 2},
      {{"", "image.bin", "-d"}, {"; error: empty directory name", "; Done"}, 2},
      {{"root", "image.bin", "-d", "-P"}, {"; error: unknown argument [-P]", "; Done"}, 2},
      {{"none.bin", "image.bin", "-d"},
       {"; error: incorrect file or header not found [none.bin]", "; hint: no image header in the file",
        "; Done"},
       2},
      {{"root", "none.bin", "-d"},
       {"; error: incorrect file or header not found", "; hint: no image header in the file", "; Done"}, 2},
      // A damaged image is compared as far as it can be read.
      {{"root", "damaged.bin", "-d"},
       {"; error: not found data ID on [0x156]", "; added [d1/x] length [0x0]", "; added [d1/e/]",
        kWorkedTotal, "; Differences 2", "; Done"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.status, c.status);
  }
  // Two images of one dump, one of them found by the search.
  WriteFile(dir / "both.bin", std::string(1000, '\x5A') + WorkedImage() + std::string(24, '\x5A') + WorkedImage());
  ToolResult r = RunTool({"both.bin", "image.bin", "-d"}, dir.path());
  EXPECT_EQ(r.lines, (Strings{"; error: incorrect file or header not found [both.bin]",
                              "; hint: image header on [0x3E8], use -f 0x3E8",
                              "; hint: image header on [0x564], use -f 0x564", "; Done"}));
  EXPECT_EQ(r.status, 2);
  // Equal inputs, but the lines could not be written.
  EXPECT_EQ(RunToolWithBadStdout({"root", "image.bin", "-d"}, dir.path(), TBadStdout::kClosed), 2);
  EXPECT_EQ(ReadFile(dir / "image.bin"), WorkedImage());
  EXPECT_EQ(ListTree(dir / "root"), (Strings{"a.txt", "bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}));
}

// Quiet runs keep the errors, warnings, hints, the size lines and the
// verdict; a plain pack or unpack prints no size line.
TEST(QuietTest, PackUnpackListCheckAndCompare) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  WriteFile(dir / "image.bin", WorkedImage());
  std::string dotted = WorkedImage();
  Put16(dotted, 128 + 0x94 + 14, u'.');  // a.txt becomes ..txt
  WriteFile(dir / "dotted.bin", dotted);
  struct Case {
    Strings args;
    Strings lines;
    int status;
  } cases[] = {
      {{"root", "new.img", "-p", "-q"}, {kWorkedTotal, "; Done"}, 0},
      {{"root", "exact.img", "-p", "-q", "-s", "356"},
       {kWorkedTotal, "; Free 0 bytes under the limit 356", "; Done"}, 0},
      {{"root", "over.img", "-p", "-q", "-s", "355"},
       {kWorkedTotal, "; Over the limit 355 by 1 byte", "; error: incorrect filesize",
        "; hint: take files out of the folder, or give a larger -s", "; Done"},
       1},
      {{"out", "image.bin", "-q"}, {kWorkedTotal, "; Done"}, 0},
      {{"-l", "image.bin", "-q", "-s", "400"}, {kWorkedTotal, "; Free 44 bytes under the limit 400", "; Done"}, 0},
      {{"-c", "dotted.bin", "-q"},
       {"; warning: [..txt] begins with a dot, a pack leaves it out on [0x114]", kWorkedTotal, "; Done"}, 0},
      {{"-c", "image.bin", "-q", "-s", "355"},
       {"; error: image ends on [0x164] past the limit [0x163]", kWorkedTotal, "; Over the limit 355 by 1 byte",
        "; Done"},
       1},
      {{"out", "missing.bin", "-q"},
       {"; error: cannot open image [missing.bin]: no such file",
        "; hint: to pack the folder into a new image, add -p: rivlet out missing.bin -q -p", "; Done"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.status, c.status);
  }
  EXPECT_EQ(ReadFile(dir / "new.img"), WorkedImage());
  EXPECT_EQ(ReadFile(dir / "exact.img"), WorkedImage());
  EXPECT_FALSE(Exists(dir / "over.img"));
  EXPECT_EQ(ReadFile(dir / "out/a.txt"), "hello");

  WriteFile(dir / "root/a.txt", "other");
  ToolResult r = RunTool({"root", "image.bin", "-d", "-q"}, dir.path());
  EXPECT_EQ(r.lines, (Strings{kWorkedTotal, "; Differences 1", "; Done"}));
  EXPECT_EQ(r.status, 1);
}

}  // namespace

#ifndef _WIN32
namespace {

// Links are followed as a pack follows them: a directory reached through a
// second link is a copy, one met inside itself is stored empty.
TEST(CompareTest, LinkedDirectoriesAsAPackStoresThem) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  fs::create_directory_symlink("..", dir / "root/d1/up");
  fs::create_directory_symlink("d1", dir / "root/again");
  ToolResult packed = RunTool({"root", "image.bin", "-p", "-q"}, dir.path());
  const Strings loops = {"; warning: directory loop, packed empty [root/again/up/]",
                         "; warning: directory loop, packed empty [root/d1/up/]"};
  const std::string total = "; Total 4 files, 8 directories, 9 bytes in files, image 500 bytes";
  EXPECT_EQ(packed.lines, Concat(loops, {total, "; Done"}));
  ASSERT_EQ(packed.status, 0);
  ToolResult r = RunTool({"root", "image.bin", "-d"}, dir.path());
  EXPECT_EQ(r.lines, Concat(loops, {total, "; Same", "; Done"}));
  EXPECT_EQ(r.status, 0);
  WriteFile(dir / "root/d1/x", "changed");
  r = RunTool({"root", "image.bin", "-d", "-q"}, dir.path());
  // The size lines tell of the tree as packed now: x grew in both copies.
  EXPECT_EQ(r.lines, Concat(loops, {"; Total 4 files, 8 directories, 23 bytes in files, image 516 bytes",
                                    "; Differences 2", "; Done"}));
  EXPECT_EQ(r.status, 1);
}

// Packing and comparing name what Windows cannot unpack and what Windows
// Explorer made by itself, with the path inside the image, the same on
// every system; both are packed all the same.
TEST(CompareTest, PackAndCompareNameWhatWindowsMade) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  MakeDirs(dir / "root/Photos");
  WriteFile(dir / "root/Photos/Thumbs.db", "cache");
  WriteFile(dir / "root/DESKTOP.INI", "[.ShellClassInfo]");
  Strings warnings = {"; warning: [DESKTOP.INI] is made by Windows Explorer; packed",
                      "; warning: [Photos/Thumbs.db] is made by Windows Explorer; packed"};
#ifndef _WIN32
  // Names a Linux disk holds that an unpack on Windows refuses.
  WriteFile(dir / "root/d1/aux.txt", "");
  WriteFile(dir / "root/d1/what?", "");
  warnings.insert(warnings.begin() + 1, {"; warning: [d1/aux.txt] name not allowed on Windows",
                                         "; warning: [d1/what?] name not allowed on Windows"});
#endif
  for (const Strings& args : {Strings{"root", "image.bin", "-p", "-q"}, Strings{"root", "image.bin", "-d", "-q"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolResult r = RunTool(args, dir.path());
    Strings shown;
    for (const std::string& line : r.lines)
      if (line.rfind("; warning:", 0) == 0) shown.push_back(line);
    std::sort(shown.begin(), shown.end());
    Strings sorted = warnings;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(shown, sorted);
    EXPECT_EQ(r.status, 0);
  }
  ToolResult r = RunTool({"-l", "image.bin"}, dir.path());
  EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const std::string& line) {
                            return line.rfind(";  [Photos/Thumbs.db] on ", 0) == 0 &&
                                   line.ends_with(" length [0x5]");
                          }),
            1)
      << r.out;
}

}  // namespace
#endif
