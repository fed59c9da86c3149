// Walking trees by directory handle: depth beyond any path the host
// resolves, links planted in the target or swapped in during a run, hard
// links, directories reached through several links, and names that land on
// one file twice.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "platform/platform.h"
#include "test_util.h"
#include "tree/walk.h"
#include "unpack/unpack.h"

namespace {

using Strings = std::vector<std::string>;

bool Has(const Strings& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A listed tree made by hand: for each directory, its subdirectories'
// names and indices.
TTree TreeOf(const std::vector<std::vector<std::pair<std::string, uint32_t>>>& subdirs) {
  TTree tree;
  tree.dirs.resize(subdirs.size());
  for (size_t d = 0; d < subdirs.size(); ++d) {
    tree.dirs[d].firstFile = tree.dirs[d].firstSubdir = static_cast<uint32_t>(tree.entries.size());
    tree.dirs[d].subdirs = static_cast<uint32_t>(subdirs[d].size());
    for (const auto& [name, dir] : subdirs[d]) {
      const uint32_t bytes = static_cast<uint32_t>(name.size());
      tree.entries.push_back({tree.names.size(), bytes, bytes, 0, dir});
      tree.names += name;
    }
  }
  return tree;
}

// The walk meets a directory reached through two links at both places, and
// a directory inside one of its own copies as a loop, never entered; what
// it enters is the driver's choice.
TEST(WalkTest, CopiesAtEveryPlaceAndLoopsMetButNotEntered) {
  // a and b both hold c, and c links back up to a.
  const TTree tree = TreeOf({{{"a", 1}, {"b", 2}}, {{"c", 3}}, {{"c", 3}}, {{"up", 1}}});
  const struct {
    bool enterB;
    Strings steps;
  } cases[] = {
      {true,
       {"met r/a/", "met r/a/c/", "loop r/a/c/up/", "left r/a/c/", "left r/a/", "met r/b/", "met r/b/c/",
        "met r/b/c/up/", "loop r/b/c/up/c/", "left r/b/c/up/", "left r/b/c/", "left r/b/", "left r/"}},
      {false, {"met r/a/", "met r/a/c/", "loop r/a/c/up/", "left r/a/c/", "left r/a/", "met r/b/", "left r/"}},
  };
  for (const auto& c : cases) {
    TWalk walk;
    StartWalk(&walk, tree, "r/", '/');
    Strings steps;
    for (TWalkStep step; NextStep(&walk, &step);) {
      const char* kind = step.kind == TWalkStep::kSubdir ? "met " : step.kind == TWalkStep::kLoop ? "loop " : "left ";
      steps.push_back(kind + walk.path);
      if (step.kind == TWalkStep::kSubdir && (c.enterB || step.dir != 2)) EnterStep(&walk, step);
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_TRUE(walk.frames.empty());
  }
}

TEST(WalkTest, TreePastTheLongestPathPacksAndUnpacks) {
#ifdef _WIN32
  // 15 levels of 200-character names: over 3,000 characters of path, far
  // past MAX_PATH and within the 4,096 bytes that Wine, which runs these
  // tests, resolves (Windows itself takes 32,767).
  const size_t levels = 15;
#else
  // 40 levels of 200-character names: over 8,000 bytes of path.
  const size_t levels = 40;
#endif
  ScratchDir dir;
  MakeChain(dir / "src", std::string(200, 'n'), levels, "deep");
  ToolResult r = RunTool({"src", "img", "-p"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  r = RunTool({"out", "img"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  size_t depth = 0;
  EXPECT_EQ(DescribeChain(dir / "out", &depth), "file leaf = deep\n");
  EXPECT_EQ(depth, levels);
}

#ifndef _WIN32

TEST(WalkTest, HundredThousandLevelsStayWithinTheOpenFileLimit) {
  const uint32_t depth = 100000;
  const uint64_t openFiles = 256;  // well below the usual 1,024
  ScratchDir dir;
  WriteFile(dir / "chain.img", ChainImage(depth));
  ToolResult r = RunTool({"out", "chain.img"}, dir.path(), 0, false, openFiles);
  EXPECT_EQ(r.status, 0);
  // The unpacked tree packs to the very same image, and back again.
  r = RunTool({"out", "again.img", "-p"}, dir.path(), 0, false, openFiles);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "again.img"), ChainImage(depth));
  size_t made = 0;
  EXPECT_EQ(DescribeChain(dir / "out", &made), "");
  EXPECT_EQ(made, depth);
}
#endif

class UnpackWalkTest : public ::testing::Test {
 protected:
  // With "-o": these cases are about what replacing a file may touch.
  Strings Unpack(const std::string& image) {
    return UnpackInProcess(image, dir_ / "img.bin", out_, &errors_, true);
  }

  ScratchDir dir_;
  ScratchDir outside_;
  std::string out_ = dir_ / "out";
  bool errors_ = false;
};

TEST_F(UnpackWalkTest, HardLinksAreReplacedNotWrittenThrough) {
  WriteFile(outside_ / "victim.txt", "keep");
  MakeDirs(out_);
  ASSERT_TRUE(MakeHardLink(outside_ / "victim.txt", out_ + "/a.txt"));
  EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
  EXPECT_FALSE(errors_);
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");
  EXPECT_EQ(ReadFile(outside_ / "victim.txt"), "keep");
}

#ifndef _WIN32
std::function<void(TDirHandle, const std::string&)> g_onCreate;

void CallOnCreate(TDirHandle dir, const std::string& name, bool) {
  if (g_onCreate) g_onCreate(dir, name);
}

TEST_F(UnpackWalkTest, DirectorySwappedForALinkDuringTheRunReceivesNothing) {
  // Just before x is created in d1, another user moves d1 away and puts a
  // link to a directory outside in its place.
  g_onCreate = [&](TDirHandle, const std::string& name) {
    if (name != "x") return;
    ASSERT_EQ(rename((out_ + "/d1").c_str(), (out_ + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), (out_ + "/d1").c_str()), 0);
  };
  WatchCreations(CallOnCreate);
  Strings lines = Unpack(WorkedImage());
  WatchCreations(nullptr);
  g_onCreate = nullptr;
  EXPECT_EQ(lines, WorkedUnpackLines("out", 0));
  EXPECT_TRUE(ListTree(outside_.path()).empty());
  // What belonged in d1 went to the directory that was made for it.
  EXPECT_EQ(ListTree(out_ + "/moved"), (Strings{"e/", "x"}));
  struct stat st;
  ASSERT_EQ(lstat((out_ + "/d1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}
#endif

TEST_F(UnpackWalkTest, TwoEntriesOnOneFileReportTheLostContents) {
  MakeDirs(dir_ / "src");
  WriteFile(dir_ / "src/p", "first");
  WriteFile(dir_ / "src/q", "second");
  ToolResult r = RunTool({"src", "two.img", "-p"}, dir_.path());
  ASSERT_EQ(r.status, 0);
  std::string image = ReadFile(dir_ / "two.img");
  const size_t q = image.find(std::string("q\0", 2));
  ASSERT_NE(q, std::string::npos);
  image[q] = 'p';
  // With -o, a file that was there before the run is replaced without a word.
  MakeDirs(out_);
  WriteFile(out_ + "/p", "older");
  Strings lines = Unpack(image);
  EXPECT_TRUE(Has(lines, Native("; error: name used twice, earlier contents lost [" + out_ + "/p]")));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("; error") == 0; }), 1);
  EXPECT_EQ(ReadFile(out_ + "/p"), "second");
}

#ifndef _WIN32
// src holds two links to k1, k1 two links to k2, and so on; the last
// directory holds the file f.
void MakeFanOut(const ScratchDir& dir, int levels) {
  MakeDirs(dir / "src");
  for (int k = 1; k <= levels; ++k) MakeDirs(dir / ("k" + std::to_string(k)));
  WriteFile(dir / ("k" + std::to_string(levels) + "/f"), "12345");
  for (int k = 0; k < levels; ++k) {
    const std::string from = k == 0 ? dir / "src" : dir / ("k" + std::to_string(k));
    const std::string to = dir / ("k" + std::to_string(k + 1));
    ASSERT_EQ(symlink(to.c_str(), (from + "/a").c_str()), 0);
    ASSERT_EQ(symlink(to.c_str(), (from + "/b").c_str()), 0);
  }
}

TEST(PackWalkTest, EveryLinkToADirectoryIsPackedAsACopy) {
  ScratchDir dir;
  MakeFanOut(dir, 5);
  ToolResult r = RunTool({"src", "img", "-p"}, dir.path());
  EXPECT_EQ(r.status, 0);
  r = RunTool({"out", "img"}, dir.path());
  EXPECT_EQ(r.status, 0);
  // 2^5 copies of f, and a/ and b/ at five levels.
  const Strings tree = ListTree(dir / "out");
  EXPECT_EQ(tree.size(), 32u + 62u);
  EXPECT_EQ(std::count_if(tree.begin(), tree.end(), [](const std::string& p) { return p.ends_with("/f"); }),
            32);
  EXPECT_EQ(ReadFile(dir / "out/b/a/b/a/b/f"), "12345");
  EXPECT_EQ(SnapshotTree(dir / "out/a"), SnapshotTree(dir / "out/b"));
}

TEST(PackWalkTest, AFanOutPastTheFormatStopsBeforeAnythingIsWritten) {
  // 2^30 copies, listed as 31 directories and measured without making them.
  ScratchDir dir;
  MakeFanOut(dir, 30);
  ToolResult r = RunTool({"src", "img", "-p"}, dir.path());
  EXPECT_EQ(r.lines, (Strings{"; error: image body over 4 GiB [src/]", "; Done"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(dir / "img"));
  EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
}

#endif

}  // namespace
