// End to end: the built rivlet run in a scratch directory, its lines, exit
// status and output bytes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include "main/start.h"
#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

Strings WithDone(Strings lines) {
  lines.push_back("; Done");
  return lines;
}

// A console of its own that both standard streams use is a start from
// outside a command prompt, whatever program made it (Explorer, another
// file manager, a browser's "Open"): the banner, where to run it from, and
// a wait. A shared console, or streams going elsewhere, runs as asked.
TEST(StartTest, OnlyAConsoleOfItsOwnWaits) {
  struct Case {
    bool ownConsole;
    bool streamsOnConsole;
    TStartAction action;
  } cases[] = {
      {true, true, TStartAction::kExplainAndWait},
      // Started from cmd, PowerShell or Windows Terminal: the console is shared.
      {false, true, TStartAction::kRun},
      // A script's pipe or file, with a window of its own or not.
      {true, false, TStartAction::kRun},
      {false, false, TStartAction::kRun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ownConsole) + " " + std::to_string(c.streamsOnConsole));
    EXPECT_EQ(DecideStart(c.ownConsole, c.streamsOnConsole), c.action);
  }
}

TEST(CliTest, HelpWithFewerThanTwoArguments) {
  const Strings banner = {
      "Rivlet, version 7.0",
      "A utility for creating and extracting Disk A to Siemens Sx1.",
      "Written by the Rivlet developers.",
      "",
      "Usage: Rivlet [directory] [filename] [Options]",
      "",
      "Options : -f Start offset in out file ( decimal )",
      "Options : -p Packing directory to dump else unpacking dump to directory",
      "Options : -s Maximum size in bytes, standart filesize 3428652",
  };
  ScratchDir dir;
  // Asked for, the help is the whole job; any other single argument is an
  // incomplete command (a quote that swallowed the rest, say), and the
  // first line tells what is missing.
  const std::string quoted = "Disk A\" full.bin -p";
  struct Case {
    Strings args;
    int status;
    std::string missing;
  } cases[] = {
      {{}, 0, ""},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-?"}, 0, ""},
      {{"/?"}, 0, ""},
      {{"out"}, 1, "; error: only one argument [out]: rivlet needs a folder and an image, as in rivlet DiskA full.bin"},
      {{quoted}, 1,
       "; error: only one argument [" + quoted + "]: rivlet needs a folder and an image, as in rivlet DiskA full.bin"},
      {{"-l"}, 1, "; error: -l needs an image: rivlet -l full.bin"},
      {{"-c"}, 1, "; error: -c needs an image: rivlet -c full.bin"},
      {{"-p"}, 1, "; error: the folder and the image come first: rivlet DiskA full.bin -p"},
      {{"-s"}, 1, "; error: the folder and the image come first: rivlet DiskA full.bin -s"},
      {{"-P"}, 1, "; error: only one argument [-P]: rivlet needs a folder and an image, as in rivlet DiskA full.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolResult r = RunTool(c.args, dir.path());
    Strings expected = c.missing.empty() ? Strings{} : Strings{c.missing};
    expected = Concat(expected, banner);
    ASSERT_GT(r.lines.size(), expected.size());
    EXPECT_EQ(Strings(r.lines.begin(), r.lines.begin() + static_cast<ptrdiff_t>(expected.size())), expected);
    EXPECT_EQ(r.status, c.status);
    // The block after the banner: a line for every mode and option, the
    // number forms, what -s is with an offset, where the manual is; no
    // line wider than a console.
    std::string help;
    for (size_t i = expected.size(); i < r.lines.size(); ++i) {
      EXPECT_LE(r.lines[i].size(), 79u) << r.lines[i];
      help += r.lines[i] + "\n";
    }
    for (const char* word : {"rivlet DIR IMAGE ", "-p ", "-p -i", "-l IMAGE", "-c IMAGE", " -d ", "-f N", "-s N",
                             "-i ", "-o ", "-q ", "-j ", "--version", "1024", "0x400", "end position",
#ifdef _WIN32
                             "MANUAL.txt", "README.txt"
#else
                             "man rivlet"
#endif
         }) {
      EXPECT_NE(help.find(word), std::string::npos) << word;
    }
  }
  EXPECT_TRUE(ListTree(dir.path()).empty());
}

TEST(CliTest, Version) {
  ScratchDir dir;
  ToolResult r = RunTool({"--version"}, dir.path());
  EXPECT_EQ(r.lines, Strings{"Rivlet, version 7.0"});
  EXPECT_EQ(r.status, 0);
}

TEST(CliTest, UnpackAtTheOffsetTheOptionsGive) {
  struct Case {
    Strings options;
    uint32_t offset;  // where the image lies in the dump
    uint32_t read;    // the start offset the options ask for
    Strings warnings = {};
  } cases[] = {
      {{}, 0, 0},
      {{"-f", "1024"}, 1024, 1024},
      {{"-f", "$400"}, 1024, 1024},
      {{"-f", "0x400"}, 1024, 1024},
      {{"-f", " 1024"}, 1024, 1024},
      {{"-f"}, 0, 0, {"; warning: -f has no value"}},
      {{"-f", "16", "-f", "0"}, 0, 0},
      // Read as far as it is a number, and the rest shown.
      {{"-f", "1024h"}, 1024, 1024, {"; warning: number read as [0x400] from [1024h]"}},
      {{"-f", "0x4OO"}, 4, 4, {"; warning: number read as [0x4] from [0x4OO]"}},
      // The argument after -f or -s is a value, whatever it looks like.
      {{"-f", "-1", "-f", "0"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ScratchDir dir;
    WriteFile(dir / "image.bin", std::string(c.offset, '\0') + WorkedImage());
    Strings args = {"out", "image.bin"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolResult r = RunTool(args, dir.path());
    EXPECT_EQ(r.lines, Concat(c.warnings, WithDone(WorkedUnpackLines("out", c.read))));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "hello");
  }
}

TEST(CliTest, TheDirectoryAndImageAreWhateverTheyLookLike) {
  struct Case {
    Strings args;
    std::string warned;
    std::string dir;  // where the worked image (image.bin, or "-y") unpacks
  } cases[] = {
      {{"-x", "image.bin"}, "-x", "-x"},
      {{"out", "-y"}, "-y", "out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    WriteFile(dir / "image.bin", WorkedImage());
    WriteFile(dir / "-y", WorkedImage());
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, Concat({"; warning: unknown option ignored [" + c.warned + "]"},
                              WithDone(WorkedUnpackLines(c.dir, 0))));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / (c.dir + "/a.txt")), "hello");
  }
  // The modes' own words are known, whatever they do with the run.
  for (const Strings& args : {Strings{"-l", "image.bin"}, Strings{"-c", "image.bin", "-s", "-1"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ScratchDir dir;
    WriteFile(dir / "image.bin", WorkedImage());
    ToolResult r = RunTool(args, dir.path());
    EXPECT_TRUE(std::none_of(r.lines.begin(), r.lines.end(),
                             [](const std::string& l) { return l.rfind("; warning: unknown", 0) == 0; }));
  }
}

TEST(CliTest, UnwritableOutputFinishesTheJobAndFails) {
  ScratchDir dir;
  // Enough files that the lines fill the output buffer several times over.
  for (int d = 0; d < 3; ++d) {
    MakeDirs(dir / ("root/d" + std::to_string(d)));
    for (int f = 0; f < 1000; ++f) {
      const std::string name = "root/d" + std::to_string(d) + "/file" + std::to_string(f);
      WriteFile(dir / name, name);
    }
  }
  ASSERT_EQ(RunTool({"root", "good.img", "-p"}, dir.path()).status, 0);
  const std::string image = ReadFile(dir / "good.img");
  const auto tree = SnapshotTree(dir / "root");

  struct Case {
    const char* name;
    TBadStdout out;
  } cases[] = {{"full", TBadStdout::kFull},
               {"closed", TBadStdout::kClosed},
               {"reader-gone", TBadStdout::kReaderGone}};
  // A full device of the test's own (the node of /dev/full), which needs
  // root and POSIX.
  ScratchDir devices;
  const std::string full = devices / "full";
#ifdef _WIN32
  const bool haveFull = false;
#else
  const bool haveFull = mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.out == TBadStdout::kFull && !haveFull) continue;
    const std::string name = c.name;
    EXPECT_EQ(RunToolWithBadStdout({"root", name + ".img", "-p"}, dir.path(), c.out, full), 1);
    EXPECT_TRUE(ReadFile(dir / (name + ".img")) == image);
    EXPECT_EQ(RunToolWithBadStdout({name, "good.img"}, dir.path(), c.out, full), 1);
    EXPECT_EQ(SnapshotTree(dir / name), tree);
    EXPECT_EQ(RunToolWithBadStdout({}, dir.path(), c.out, full), 1);
  }
}

TEST(CliTest, PackThenUnpack) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  ToolResult r = RunTool({"root", "image.bin", "-p"}, dir.path());
  EXPECT_EQ(r.lines, WithDone(WorkedPackLines("root")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "image.bin"), WorkedImage());

  r = RunTool({"root", "image16.bin", "-f", "16", "-p"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "image16.bin"), std::string(16, '\0') + WorkedImage());

  // "-p" anywhere sets pack mode, even in the place of the directory.
  r = RunTool({"-p", "image.bin"}, dir.path());
  EXPECT_EQ(r.lines, (Strings{Native("; error: cannot read directory [-p/]"), "; Done"}));
  EXPECT_EQ(r.status, 1);
}

TEST(CliTest, SizeLimitIsCheckedBeforeAnythingIsWritten) {
  struct Case {
    Strings options;
    uint32_t offset;
    bool fits;  // the image ends by the limit
    std::string over = "";
  } cases[] = {
      {{"-s", "356"}, 0, true},
      {{"-s", "355"}, 0, false, "; Over the limit 355 by 1 byte"},
      {{"-s", "0"}, 0, true},
      {{}, 0, true},
      // the bytes before the image count
      {{"-f", "100", "-s", "356"}, 100, false, "; Over the limit 356 by 100 bytes"},
      {{"-f", "100", "-s", "456"}, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    WriteFile(dir / "image.bin", OlderImage());
    Strings args = {"root", "image.bin", "-p"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolResult r = RunTool(args, dir.path());
    EXPECT_EQ(r.status, c.fits ? 0 : 1);
    Strings expected = WorkedPackLines("root");
    if (!c.fits) {
      expected.resize(5);  // the layout, and nothing is written
      expected.push_back(c.over);
      expected.push_back("; error: incorrect filesize");
      expected.push_back("; hint: take files out of the folder, or give a larger -s");
    }
    EXPECT_EQ(r.lines, WithDone(expected));
    EXPECT_EQ(ReadFile(dir / "image.bin"),
              c.fits ? std::string(c.offset, '\0') + WorkedImage() : OlderImage());
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
}

TEST(CliTest, FailuresEndInDoneWithStatusOne) {
  ScratchDir dir;
  struct Case {
    Strings args;
    Strings lines;
  } cases[] = {
      {{"out", "none.bin"}, {"; error: cannot open image [none.bin]: no such file", "; Done"}},
      {{"", "none.bin"}, {"; error: empty directory name", "; Done"}},
      {{"", "none.bin", "-p"}, {"; error: empty directory name", "; Done"}},
  };
  for (const Case& c : cases) {
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(ListTree(dir.path()).empty());
}

#ifndef _WIN32
TEST(CliTest, AnUnreadableSourceChangesNoImage) {
  // Over a good image and into a dump alike: every line of the walk, the
  // error, and the old bytes left as they were.
  const std::string dump = std::string(1000, 'F') + std::string(1000, '\xFF') + std::string(500, 'S');
  struct Case {
    Strings args;
    std::string target, before;
  } cases[] = {
      {{"root", "image.bin", "-p"}, "image.bin", WorkedImage()},
      {{"root", "dump.bin", "-p", "-i", "-f", "1000", "-s", "2000"}, "dump.bin", dump},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ScratchDir dir;
    chmod(dir.path().c_str(), 0777);
    MakeWorkedTree(dir / "root");
    WriteFile(dir / "root/secret", "kept out");
    MakeDirs(dir / "root/locked/inner");
    chmod((dir / "root/secret").c_str(), 0);
    chmod((dir / "root/locked").c_str(), 0);
    WriteFile(dir / c.target, c.before);
    chmod((dir / c.target).c_str(), 0666);
    ToolResult r = RunTool(c.args, dir.path(), 0, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "; error: cannot read directory [root/locked/]"),
              r.lines.end());
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "; error: cannot open file [root/secret]: permission denied"),
              r.lines.end());
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), ";  [secret] on [0xF0]"), r.lines.end());
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.end()[-2], "; error: image not written [" + c.target + "]");
    EXPECT_EQ(ReadFile(dir / c.target), c.before);
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
}
#endif

TEST(CliTest, EveryTruncationOfTheWorkedImageIsAnError) {
  const std::string image = WorkedImage();
  ScratchDir dir;
  for (size_t length = 0; length < image.size(); ++length) {
    SCOPED_TRACE(length);
    WriteFile(dir / "image.bin", image.substr(0, length));
    ToolResult r = RunTool({"out" + std::to_string(length), "image.bin"}, dir.path());
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.lines.size(), 2u);
    EXPECT_EQ(r.lines.back(), "; Done");
    EXPECT_TRUE(std::any_of(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("; error: ", 0) == 0; }));
  }
}

}  // namespace
