// The tree listing, its measurement and the image writer, in-process.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <functional>

#include "ApiFunc/ApiFunc.h"
#include "pack/measure.h"
#include "pack/pack.h"
#include "test_util.h"
#include "tree/tree.h"
#include "unpack/unpack.h"

using namespace std::string_literals;

namespace {

using Strings = std::vector<std::string>;

class PackTest : public ::testing::Test {
 protected:
  // Packs `src` into img.bin and returns the lines.
  Strings Pack(const std::string& src, uint32_t startOffset = 0) {
    const TCaptured run = Capture([&](TReport& r) { return PackImage(r, image_, src + kPathSeparator, startOffset); });
    ok_ = run.ok;
    errors_ = run.errors;
    return Lines(run.lines);
  }

  Strings Unpack(const std::string& out) {
    const TCaptured run = Capture([&](TReport& r) { return UnpackImage(r, image_, out + kPathSeparator, 0); });
    ok_ = run.ok;
    errors_ = run.errors;
    return Lines(run.lines);
  }

  struct Sizes {
    uint64_t dirs, lists, data;
    bool operator==(const Sizes&) const = default;
  };
  Sizes Measure(const std::string& src) {
    TTree tree;
    EXPECT_TRUE(Capture([&](TReport& r) { return ScanTree(r, src + kPathSeparator, nullptr, &tree); }).ok);
    bool over = true;
    const TAreaSizes sizes = MeasureTree(tree, UINT32_MAX, &over);
    EXPECT_FALSE(over);
    return {sizes.directories, sizes.fileLists, sizes.data};
  }

  static bool Contains(const Strings& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  ScratchDir dir_;
  std::string image_ = dir_ / "img.bin";
  std::string src_ = dir_ / "root";
  bool ok_ = false;
  bool errors_ = false;
};

TEST_F(PackTest, MeasuresTheThreeAreas) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // contents "/" makes a directory
    Sizes sizes;
  } cases[] = {
      {"empty directory", {}, {12, 0, 0}},
      {"two empty subdirectories", {{"d1", "/"}, {"d22", "/"}}, {76, 0, 0}},
      {"two files", {{"a.txt", "hello"}, {"bb.bin", "1234"}}, {12, 52, 12}},
      {"names beginning with a full stop", {{".profile", "xx"}, {".git", "/"}, {"a.txt", "hello"}},
       {12, 24, 8}},
      {"files below subdirectories", {{"d", "/"}, {"d/x", "123456789"}, {"d/e", "/"}, {"d/e/y", ""}},
       {12 + 16 + 16 + 12 + 12, 16 + 16, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    MakeDirs(fresh / "root");
    for (const auto& [name, contents] : c.files) {
      if (contents == "/") MakeDirs(fresh / "root/" + name);
      else WriteFile(fresh / "root/" + name, contents);
    }
    EXPECT_EQ(Measure(fresh / "root"), c.sizes);
  }
}

TEST_F(PackTest, WorkedTreeGivesTheWorkedImageAtAnyOffset) {
  MakeWorkedTree(src_);
  WriteFile(src_ + "/.profile", "not packed");
  for (uint32_t offset : {0u, 16u}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Pack(src_, offset), WorkedPackLines("root"));
    EXPECT_TRUE(ok_);
    EXPECT_FALSE(errors_);
    EXPECT_EQ(ReadFile(image_), std::string(offset, '\0') + WorkedImage());
  }
}

TEST_F(PackTest, EmptyDirectoryAndReplacingAnOldImage) {
  MakeDirs(src_);
  WriteFile(image_, OlderImage(1000));
  EXPECT_EQ(Pack(src_), Native(Strings{"; Offset directories [0x2C]", "; Size directories [0xC]",
                                       "; Offset files [0x38]", "; Size files [0x0]",
                                       "; Offset data [0x38]", "; Packing [root/] on [0x2C]"}));
  EXPECT_EQ(ReadFile(image_), ImageHeaders(12, 0, 56) + "\x0C\x00\xFF\x0C"s + std::string(8, '\0'));
}

TEST_F(PackTest, RoundTripKeepsNamesAndContents) {
  MakeDirs(src_ + "/Мелодии/пусто");
  MakeDirs(src_ + "/Photos/2024/Été");
  for (int len = 0; len < 9; ++len) {
    std::string contents;
    for (int i = 0; i < len * 37; ++i) contents += static_cast<char>((i * 7 + len) & 0xFF);
    WriteFile(src_ + "/Photos/2024/f" + std::to_string(len) + ".bin", contents);
  }
  WriteFile(src_ + "/Мелодии/звонок.mid", "ring");
  WriteFile(src_ + "/Photos/café.txt", "");
  WriteFile(src_ + "/Photos/2024/Été/naïve.txt", "x");
  WriteFile(src_ + "/README", "readme\n");
  Pack(src_);
  ASSERT_TRUE(ok_);
  Unpack(dir_ / "out");
  EXPECT_FALSE(errors_);
  EXPECT_EQ(SnapshotTree(dir_ / "out"), SnapshotTree(src_));
}

TEST_F(PackTest, EntriesArePackedInCaseInsensitiveOrder) {
  MakeDirs(src_ + "/sub");
  MakeDirs(src_ + "/Alpha");
#ifdef _WIN32
  // One directory cannot hold both A.txt and a.txt here.
  const char* files[] = {"b.txt", "_x", "A.txt", "Мы", "мА", "é", "Z"};
#else
  const char* files[] = {"b.txt", "_x", "A.txt", "a.txt", "Мы", "мА", "é", "Z"};
#endif
  for (const char* name : files) WriteFile(src_ + "/" + name, "");
  Strings lines = Pack(src_);
  Strings names;
  for (const std::string& l : lines) {
    if (l.rfind(";  [", 0) == 0 || l.rfind("; Packing [", 0) == 0) names.push_back(l.substr(0, l.find(']') + 1));
  }
  Strings expected = {"; Packing [root/]", ";  [A.txt]", ";  [a.txt]", ";  [b.txt]", ";  [Z]",
                      ";  [_x]", ";  [é]", ";  [мА]", ";  [Мы]", "; Packing [Alpha/]", "; Packing [sub/]"};
#ifdef _WIN32
  expected.erase(expected.begin() + 2);
#endif
  EXPECT_EQ(names, Native(expected));
}

TEST_F(PackTest, LimitsOfTheFormatStopBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string line;  // relative to the source directory
  } cases[] = {
      {"section over 65535 bytes",
       [](const std::string& r) {
         for (int i = 0; i < 126; ++i) MakeDirs(r + "/" + std::to_string(1000 + i) + std::string(251, 'd'));
       },
       "; error: directory section over 65535 bytes [ROOT/]"},
      {"file of 4 GiB",
       [](const std::string& r) {
         SetLength(r + "/big", uint64_t{1} << 32);
       },
       "; error: file of 4 GiB or more [ROOT/big]"},
      {"body over 4 GiB",
       [](const std::string& r) {
         for (const char* name : {"/big1", "/big2"}) SetLength(r + name, 0xFFFFFFF0);
       },
       "; error: image body over 4 GiB [ROOT/]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir fresh;
    const std::string root = fresh / "root";
    MakeDirs(root);
    c.make(root);
    image_ = fresh / "img.bin";
    WriteFile(image_, OlderImage());
    std::string line = c.line;
    line.replace(line.find("ROOT"), 4, root);
    EXPECT_EQ(Pack(root), Strings{Native(line)});
    EXPECT_FALSE(ok_);
    EXPECT_EQ(ReadFile(image_), OlderImage());
  }
}

#ifndef _WIN32
// FIFOs, links and names that are not UTF-8 (Windows has none of these to
// offer here; its shared-file and case cases are in windows_test.cpp).
TEST_F(PackTest, ProblemsInTheTreeAreReportedAndSkipped) {
  MakeWorkedTree(src_);
  ASSERT_EQ(mkfifo((src_ + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("..", (src_ + "/d1/up").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (src_ + "/dangling").c_str()), 0);
  // What the format cannot hold is left out with a warning, and the image
  // is written.
  Strings lines = Pack(src_);
  EXPECT_TRUE(ok_);
  EXPECT_FALSE(errors_);
  EXPECT_TRUE(Contains(lines, "; warning: not a file or directory, skipped [" + src_ + "/pipe]"));
  EXPECT_TRUE(Contains(lines, "; warning: directory loop, packed empty [" + src_ + "/d1/up/]"));
  EXPECT_TRUE(Contains(lines, "; warning: link to nothing, skipped [" + src_ + "/dangling]"));
  // The loop is packed as an empty directory; everything else is the worked tree.
  Unpack(dir_ / "out");
  EXPECT_EQ(ListTree(dir_ / "out"), (Strings{"a.txt", "bb.bin", "d1/", "d1/e/", "d1/up/", "d1/x", "d22/"}));
  // A name that cannot be stored is an error: the old image stays.
  const std::string old = ReadFile(image_);
  WriteFile(src_ + "/bad\xFFname", "x");
  lines = Pack(src_);
  EXPECT_FALSE(ok_);
  EXPECT_TRUE(Contains(lines, "; error: name is not UTF-8, skipped [" + src_ + "/bad\xFFname]"));
  EXPECT_EQ(lines.back(), "; error: image not written [" + image_ + "]");
  EXPECT_EQ(ReadFile(image_), old);
  EXPECT_EQ(TemporaryFiles(dir_.path()), Strings{});
}
#endif

#ifndef _WIN32
// Links back up a tree: each copy of a directory is measured once for
// what of its loop is above it, not once per copy that contains it.
TEST_F(PackTest, LoopsAreMeasuredOnce) {
  auto copiesMeasured = [&](bool* over) {
    TTree tree;
    EXPECT_TRUE(Capture([&](TReport& r) { return ScanTree(r, src_ + "/", nullptr, &tree); }).ok);
    uint64_t copies = 0;
    MeasureTree(tree, UINT32_MAX, over, &copies);
    return copies;
  };
  // A chain of directories whose deepest one links back to its top: every
  // level is on the loop, and each is one copy.
  for (int depth : {300, 1200}) {
    SCOPED_TRACE(depth);
    RemoveTree(src_);
    std::string path = src_;
    for (int i = 0; i < depth; ++i) {
      path += "/c";
      MakeDirs(path);
    }
    WriteFile(path + "/leaf", "x");
    ASSERT_EQ(symlink(src_.c_str(), (path + "/top").c_str()), 0);
    bool over = true;
    EXPECT_LE(copiesMeasured(&over), uint64_t(depth) + 2);
    EXPECT_FALSE(over);
  }
  // A ladder of 40 levels, each reaching the next twice and the first once:
  // 2^40 copies of the last, refused as over 4 GiB after a few measures.
  RemoveTree(src_);
  for (int i = 0; i < 40; ++i) MakeDirs(src_ + "/L" + std::to_string(i));
  for (int i = 0; i < 39; ++i) {
    const std::string level = src_ + "/L" + std::to_string(i);
    const std::string next = "../L" + std::to_string(i + 1);
    ASSERT_EQ(symlink(next.c_str(), (level + "/a").c_str()), 0);
    ASSERT_EQ(symlink(next.c_str(), (level + "/b").c_str()), 0);
    ASSERT_EQ(symlink("../L0", (level + "/up").c_str()), 0);
  }
  bool over = false;
  EXPECT_LE(copiesMeasured(&over), 200u);
  EXPECT_TRUE(over);
  Strings lines = Pack(src_);
  EXPECT_FALSE(ok_);
  EXPECT_TRUE(Contains(lines, "; error: image body over 4 GiB [" + src_ + "/]"));
  // Loops of two kinds in one tree, some copies reached several ways: the
  // image written is the one measured (the writer checks its areas), and
  // it reads back sound.
  RemoveTree(src_);
  for (const char* d : {"a/b/c", "x/y"}) MakeDirs(src_ + "/" + d);
  WriteFile(src_ + "/a/b/c/f", "contents");
  WriteFile(src_ + "/x/y/g", "more");
  ASSERT_EQ(symlink("../..", (src_ + "/a/b/c/back").c_str()), 0);  // to a
  ASSERT_EQ(symlink("../../x", (src_ + "/a/b/xx").c_str()), 0);
  ASSERT_EQ(symlink("../../a/b", (src_ + "/x/y/ab").c_str()), 0);
  ASSERT_EQ(symlink("..", (src_ + "/x/y/up").c_str()), 0);  // to x
  lines = Pack(src_);
  EXPECT_TRUE(ok_);
  EXPECT_FALSE(errors_);
  Unpack(dir_ / "out");
  EXPECT_FALSE(errors_);
  EXPECT_EQ(ReadFile(dir_ / "out/a/b/xx/y/g"), "more");
  EXPECT_EQ(ReadFile(dir_ / "out/x/y/ab/c/f"), "contents");
  EXPECT_EQ(ListTree(dir_ / "out/x/y/ab/c/back"), Strings{"b/"});  // b is above it there
}
#endif

#ifndef _WIN32
// Each kind of error is printed 100 times, then counted; the pack's
// verdict stays its last line.
TEST_F(PackTest, ErrorsOfOneKindAreCountedAfterAHundred) {
  MakeWorkedTree(src_);
  for (int i = 0; i < 105; ++i) WriteFile(src_ + "/bad\xFF" + std::to_string(i), "x");
  const Strings lines = Pack(src_);
  EXPECT_FALSE(ok_);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("; error: name is not UTF-8, skipped ["); }),
            100);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.end()[-2], "; error: and 5 more like this");
  EXPECT_EQ(lines.back(), "; error: image not written [" + image_ + "]");
}
#endif

TEST_F(PackTest, TheImageIsNeverPackedIntoItself) {
  MakeWorkedTree(src_);
  image_ = src_ + "/img.bin";
  Pack(src_);
  ASSERT_TRUE(ok_);
  EXPECT_EQ(Pack(src_), WorkedPackLines("root"));  // the old image is in the tree now
  EXPECT_EQ(ReadFile(image_), WorkedImage());
}

#ifndef _WIN32
TEST_F(PackTest, FilesThatCannotBeReadOrChangedSizeAreReported) {
  MakeDirs(src_);
  // Both report a length of 0 when listed: one fails to read, one has contents.
  ASSERT_EQ(symlink("/proc/self/mem", (src_ + "/mem").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/status", (src_ + "/status").c_str()), 0);
  // This one is listed with 4096 bytes and reads as a few.
  const std::string shrinking = "/sys/kernel/mm/transparent_hugepage/enabled";
  ASSERT_TRUE(Exists(shrinking));
  ASSERT_EQ(symlink(shrinking.c_str(), (src_ + "/shrinks").c_str()), 0);
  WriteFile(src_ + "/z", "tail");
  Strings lines = Pack(src_);
  EXPECT_FALSE(ok_);
  EXPECT_TRUE(Contains(lines, "; error: cannot read file [" + src_ + "/mem]"));
  EXPECT_TRUE(Contains(lines, "; error: file changed while packing [" + src_ + "/status]"));
  EXPECT_TRUE(Contains(lines, "; error: file changed while packing [" + src_ + "/shrinks]"));
  // The whole walk is reported, and then nothing is written.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(";  [z] on"); }), 1);
  EXPECT_EQ(lines.back(), "; error: image not written [" + image_ + "]");
  EXPECT_FALSE(Exists(image_));
  EXPECT_EQ(TemporaryFiles(dir_.path()), Strings{});
}
#endif

TEST_F(PackTest, MissingSourceOrUncreatableImageWritesNothing) {
  EXPECT_EQ(Pack(dir_ / "none"), Strings{Native("; error: cannot read directory [" + dir_ / "none" + "/]")});
  EXPECT_FALSE(ok_);
  EXPECT_FALSE(Exists(image_));

  MakeWorkedTree(src_);
  image_ = dir_ / "missing/img.bin";
  Strings lines = WorkedPackLines("root");
  lines.resize(5);  // the layout
  lines.push_back("; error: cannot create image [" + image_ + "]: its parent folder does not exist");
  EXPECT_EQ(Pack(src_), lines);
  EXPECT_FALSE(ok_);
}

}  // namespace
