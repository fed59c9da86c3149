// Replacing an image, end to end: only a file or a link gives up its name,
// a failure or an interruption part-way leaves the old file byte for byte
// with nothing beside it, and "-i" packs into a flash dump in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>

#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

Strings WithDone(Strings lines) {
  lines.push_back("; Done");
  return lines;
}

// What a pack of the worked tree refused for its target prints.
// `error` holds the error line and any hint after it, one per line.
Strings SplitLines(const std::string& error) {
  Strings lines;
  for (size_t from = 0; from <= error.size();) {
    const size_t end = std::min(error.find('\n', from), error.size());
    lines.push_back(error.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

Strings TargetRefused(const std::string& error) { return WithDone(SplitLines(error)); }

// What a pack of the worked tree that does not fit prints: the layout,
// the `over` line when it is too large, then `error`.
Strings RefusedLines(const std::string& error, const std::string& over = "") {
  Strings lines = WorkedPackLines("root");
  lines.resize(5);
  if (!over.empty()) lines.push_back(over);
  return WithDone(Concat(lines, SplitLines(error)));
}

struct stat LinkStat(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Bytes that differ from their neighbours, so any shifted or lost byte shows.
std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Packs the worked tree "root" to `target` and checks the node there was
// left alone: the same node, and for a directory the same contents.
void ExpectLeftAlone(const ScratchDir& dir, const std::string& target, const std::string& reason) {
  const struct stat before = LinkStat(dir / target);
  const auto contents = S_ISDIR(before.st_mode) ? SnapshotTree(dir / target) : decltype(SnapshotTree("")){};
  ToolResult r = RunTool({"root", target, "-p"}, dir.path());
  EXPECT_EQ(r.lines, TargetRefused("; error: cannot create image [" + target + "]" + reason));
  EXPECT_EQ(r.status, 1);
  const struct stat after = LinkStat(dir / target);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_rdev, before.st_rdev);
  if (S_ISDIR(before.st_mode)) {
    EXPECT_EQ(SnapshotTree(dir / target), contents);
  }
  EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
}

TEST(ReplaceTest, OnlyAFileOrALinkIsReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    bool replaced;
    std::string reason = "";  // why one that is not replaced is refused
  } cases[] = {
      {"a file", [](const std::string& p) { WriteFile(p, OlderImage()); }, true},
      {"a link to a file",
       [](const std::string& p) {
         WriteFile(p + ".target", "linked file");
         ASSERT_EQ(symlink("img.target", p.c_str()), 0);
       },
       true},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); }, true},
      {"a directory",
       [](const std::string& p) {
         MakeDirs(p);
         WriteFile(p + "/inside", "kept");
       },
       false, ": is a folder"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    c.make(dir / "img");
    if (!c.replaced) {
      ExpectLeftAlone(dir, "img", c.reason);
      continue;
    }
    ToolResult r = RunTool({"root", "img", "-p"}, dir.path());
    EXPECT_EQ(r.lines, WithDone(WorkedPackLines("root")));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(S_ISREG(LinkStat(dir / "img").st_mode));  // a link is replaced itself
    EXPECT_EQ(ReadFile(dir / "img"), WorkedImage());
    if (Exists(dir / "img.target")) {
      EXPECT_EQ(ReadFile(dir / "img.target"), "linked file");
    }
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
}

TEST(ReplaceTest, ADeviceNodeIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  // A node of its own with the numbers of the device that refuses every write.
  ASSERT_EQ(mknod((dir / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  ExpectLeftAlone(dir, "full", "");
}

TEST(ReplaceTest, AnImageSwappedForADirectoryMeanwhileIsLeftAlone) {
  ScratchDir dir;
  MakeDirs(dir / "root");
  // Enough long names that the lines fill the output part-way through.
  for (int i = 0; i < 400; ++i) WriteFile(dir / ("root/" + std::to_string(1000 + i) + std::string(240, 'n')), "");
  WriteFile(dir / "img", OlderImage());
  ToolResult r = RunToolStalled({"root", "img", "-p"}, dir.path(), [&](int) {
    ASSERT_EQ(unlink((dir / "img").c_str()), 0);
    MakeDirs(dir / "img/sub");
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines.end()[-2], "; error: cannot replace image [img]: is a folder");
  EXPECT_EQ(r.lines.back(), "; Done");
  EXPECT_EQ(ListTree(dir / "img"), Strings{"sub/"});
  EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
}

TEST(ReplaceTest, AFailureOrInterruptionPartWayKeepsTheOldFile) {
  ScratchDir dir;
  MakeDirs(dir / "root");
  // Enough long names that the lines fill the output part-way through the
  // files, where a stalled run gets its signal; the image ends near 270000.
  for (int i = 0; i < 400; ++i)
    WriteFile(dir / ("root/" + std::to_string(1000 + i) + std::string(240, 'n')), std::string(i % 9, 'c'));
  const std::string image = OlderImage();
  // A dump whose region of erased flash runs from 65536 to 1114112,
  // followed by 65536 bytes.
  std::string dump = Pattern(1179648);
  dump.replace(65536, 1114112 - 65536, std::string(1114112 - 65536, '\xFF'));
  const Strings packArgs = {"root", "img", "-p"};
  const Strings dumpArgs = {"root", "dump.bin", "-p", "-i", "-f", "65536", "-s", "1114112"};

  struct Case {
    const char* what;
    bool intoDump;
    int signal;      // sent once the run has stalled part-way, or
    uint64_t limit;  // the file-size limit that stops its writes
  } cases[] = {
      {"SIGINT while packing", false, SIGINT, 0},
      {"SIGTERM while packing", false, SIGTERM, 0},
      {"SIGHUP while packing", false, SIGHUP, 0},
      {"SIGINT while packing into a dump", true, SIGINT, 0},
      {"limit inside the dump's bytes before the region", true, 0, 32768},
      {"limit inside the image in a dump", true, 0, 150000},
      {"limit inside the erased rest of the region", true, 0, 600000},
      {"limit inside the dump's bytes after the region", true, 0, 1150000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = c.intoDump ? "dump.bin" : "img";
    const std::string old = c.intoDump ? dump : image;
    WriteFile(dir / target, old);
    const Strings& args = c.intoDump ? dumpArgs : packArgs;
    if (c.signal != 0) {
      ToolResult r = RunToolStalled(args, dir.path(), [&](int pid) {
        EXPECT_EQ(TemporaryFiles(dir.path()).size(), 1u);  // caught part-way
        kill(pid, c.signal);
      });
      EXPECT_EQ(r.signal, c.signal);  // it still ends as the signal would end it
    } else {
      ToolResult r = RunTool(args, dir.path(), c.limit);
      EXPECT_EQ(r.status, 1);
      ASSERT_GE(r.lines.size(), 2u);
      EXPECT_EQ(r.lines.end()[-2], "; error: cannot write image [dump.bin]");
      EXPECT_EQ(r.lines.back(), "; Done");
    }
    EXPECT_TRUE(ReadFile(dir / target) == old);  // not printed: a megabyte
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
  // Unhindered, the same runs succeed.
  EXPECT_EQ(RunTool(packArgs, dir.path()).status, 0);
  EXPECT_EQ(RunTool(dumpArgs, dir.path()).status, 0);
}

TEST(ReplaceTest, PackIntoADump) {
  const std::string image = WorkedImage();  // 356 bytes, placed at 1000 here
  // Firmware around erased flash from 1000 to 3000.
  std::string dump = Pattern(4096);
  dump.replace(1000, 2000, std::string(2000, '\xFF'));
  // The worked image at 1000 over `before`, erased flash after it up to `end`.
  auto packed = [&](std::string before, size_t end) {
    before.replace(1000, image.size(), image);
    before.replace(1356, end - 1356, std::string(end - 1356, '\xFF'));
    return before;
  };
  // Old images at 1000: the headers of a body of 700 bytes (the region
  // ends at 1828), the same with a volume header that disagrees, and one
  // too small for the new image.
  std::string withOld = dump;
  withOld.replace(1000, 172, ImageHeaders(12, 0, 700));
  std::string disagreeing = withOld;
  Put32(disagreeing, 1000 + 128 + 36, 600);
  std::string tooSmall = dump;
  tooSmall.replace(1000, 172, ImageHeaders(12, 0, 200));
  std::string tooSmallNoRoom = Pattern(4096);
  tooSmallNoRoom.replace(1000, 172, ImageHeaders(12, 0, 200));
  // Blank as zero bytes, and blank bytes of both kinds.
  std::string zeros = Pattern(4096);
  zeros.replace(1000, 2000, std::string(2000, '\0'));
  std::string mixed = dump;
  mixed[1500] = '\0';

  struct Case {
    const char* what;
    const std::string& before;
    Strings options;
    std::string error;  // empty: packed
    bool laidOut;       // the error comes after the layout lines
    std::string after;
    std::string over = "";  // the line before the error
  } cases[] = {
      {"the rest of the region erased", dump, {"-s", "2000"}, "", true, packed(dump, 2000)},
      {"exact fit", dump, {"-s", "1356"}, "", true, packed(dump, 1356)},
      {"all of the erased flash", dump, {"-s", "3000"}, "", true, packed(dump, 3000)},
      {"a region of zero bytes", zeros, {"-s", "2000"}, "", true, packed(zeros, 2000)},
      {"the old image's extent", withOld, {}, "", true, packed(withOld, 1828)},
      {"the old image and erased flash", withOld, {"-s", "3000"}, "", true, packed(withOld, 3000)},
      {"one byte too large", dump, {"-s", "1355"},
       "; error: incorrect filesize\n; hint: take files out of the folder, or give a larger -s", true, dump,
       "; Over the limit 1355 by 1 byte"},
      // Without -s the region is the old image; the erased flash after it
      // is named, never taken.
      {"an old image too small", tooSmall, {},
       "; error: incorrect filesize\n; hint: erased flash runs to [0xBB8]; if Disk A ends there, add -s 0xBB8",
       true, tooSmall, "; Over the limit 1328 by 28 bytes"},
      {"an old image too small, firmware right after it", tooSmallNoRoom, {},
       "; error: incorrect filesize\n; hint: without -s the image may take only the old image's room; give -s "
       "where that room ends",
       true, tooSmallNoRoom, "; Over the limit 1328 by 28 bytes"},
      // A start offset mistyped into the erased room after an image.
      {"inside the room of the image before", packed(dump, 3000), {"-f", "2000", "-s", "3000"},
       "; error: no image at [0x7D0]; the image at [0x3E8] is followed by erased flash up to here\n"
       "; hint: to replace that image, use -f 0x3E8",
       false, packed(dump, 3000)},
      {"end past the end of the file", dump, {"-s", "4097"},
       "; error: incorrect filesize\n; hint: -s ends on [0x1001], past the end of the dump on [0x1000]", false,
       dump},
      {"no old image and no -s", dump, {},
       "; error: incorrect file or header not found\n; hint: no image header in the file", false, dump},
      {"old headers that disagree", disagreeing, {},
       "; error: incorrect file or header not found\n; hint: no image header in the file", false, disagreeing},
      {"firmware after the erased flash", dump, {"-s", "3001"},
       "; error: region holds other data on [0xBB8]", false, dump},
      {"erased flash and zero bytes", mixed, {"-s", "2000"}, "; error: region holds other data on [0x5DC]",
       false, mixed},
      {"an old image running past the end", withOld, {"-s", "1500"},
       "; error: region holds other data on [0x3E8]\n; hint: -s ends on [0x5DC], inside the image on [0x3E8], "
       "which ends on [0x724]: give -s 0x724 or more",
       false, withOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    WriteFile(dir / "dump.bin", c.before);
    ASSERT_EQ(chmod((dir / "dump.bin").c_str(), 0640), 0);
    Strings args = {"root", "dump.bin", "-p", "-i", "-f", "1000"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolResult r = RunTool(args, dir.path());
    Strings expected = c.error.empty() ? WithDone(WorkedPackLines("root"))
                       : c.laidOut     ? RefusedLines(c.error, c.over)
                                       : TargetRefused(c.error);
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.status, c.error.empty() ? 0 : 1);
    EXPECT_TRUE(ReadFile(dir / "dump.bin") == c.after);
    EXPECT_EQ(LinkStat(dir / "dump.bin").st_mode & 07777, 0640u);
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
}

TEST(ReplaceTest, PackIntoAMissingDumpMakesOneOfErasedFlash) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  ToolResult r = RunTool({"root", "disk.bin", "-p", "-i", "-f", "0x400", "-s", "3000"}, dir.path());
  // A mistyped dump name must not pass for a patch.
  EXPECT_EQ(r.lines, WithDone(Concat(WorkedPackLines("root"),
                                     {"; warning: [disk.bin] did not exist: made a new erased dump of 3000 bytes"})));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ReadFile(dir / "disk.bin") ==
              std::string(0x400, '\xFF') + WorkedImage() + std::string(3000 - 0x400 - 356, '\xFF'));
  // Without an end there is no size to make it.
  r = RunTool({"root", "none.bin", "-p", "-i"}, dir.path());
  EXPECT_EQ(r.lines, TargetRefused("; error: cannot open image [none.bin]: no such file"));
  EXPECT_FALSE(Exists(dir / "none.bin"));
}

TEST(ReplaceTest, PackIntoADumpNeedsARegularFile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string reason;
  } cases[] = {
      {"a directory", [](const std::string& p) { MakeDirs(p); }, "is a folder"},
      {"a link to a dump",  // patching it would replace the link, not the dump
       [](const std::string& p) {
         WriteFile(p + ".target", Pattern(4096));
         ASSERT_EQ(symlink("dump.bin.target", p.c_str()), 0);
       },
       "is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    c.make(dir / "dump.bin");
    const Strings before = ListTree(dir.path());
    ToolResult r = RunTool({"root", "dump.bin", "-p", "-i", "-s", "4096"}, dir.path());
    EXPECT_EQ(r.lines, TargetRefused("; error: cannot open image [dump.bin]: " + c.reason));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ListTree(dir.path()), before);
    if (Exists(dir / "dump.bin.target")) {
      EXPECT_EQ(ReadFile(dir / "dump.bin.target"), Pattern(4096));
    }
  }
}

}  // namespace
