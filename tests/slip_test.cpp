// Slips of the keyboard never cost data: each command line below is one a
// user could type by mistake, over a tree they edited and a dump with
// firmware around its image. Each stops with its lines and exit status 1,
// and every byte and file is left as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "slips.h"
#include "test_util.h"
#include "walkthrough.h"

namespace {

using Strings = std::vector<std::string>;

// Bytes that differ from their neighbours: firmware.
std::string Firmware(size_t n, int seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + seed);
  return bytes;
}

TEST(SlipTest, ASlipStopsTheRunAndChangesNothing) {
  const std::string dump = Firmware(0x400, 1) + WorkedImage() + Firmware(0x100, 2);
  struct Case {
    Strings args;
    Strings lines;
  } cases[] = {
      // A mistyped mode would unpack over the edited tree.
      {{"-P"}, {"; error: unknown argument [-P]"}},
      {{"-pi"}, {"; error: unknown argument [-pi]"}},
      {{"/p"}, {"; error: options start with -, not / [/p]", "; hint: rivlet ed dump.bin -p"}},
      {{"-F", "16"}, {"; error: unknown argument [-F]", "; error: unknown argument [16]"}},
      {{"Music/track.mp3"}, {"; error: unknown argument [Music/track.mp3]"}},
      {{"-i"}, {"; error: -i needs -p"}},
      {{"-p", "-o"}, {"; error: -o is for unpacking"}},
      // -p forgotten: an unpack over the edited tree.
      {{"-f", "0x400"},
       Concat(kWorkedLayout, {Native("; error: [ed/a.txt] differs from the image, not replaced"),
                              "; hint: to pack this folder into the image, add -p; to replace these files with "
                              "the image's, add -o"})},
      // Numbers that would move the image over the firmware.
      {{"-p", "-i", "-f", "400h"}, {"; error: not a number [400h]"}},
      {{"-p", "-i", "-f", "0x4OO"}, {"; error: not a number [0x4OO]"}},
      {{"-p", "-i", "-f", "-1024"}, {"; error: not a number [-1024]"}},
      {{"-p", "-i", "-f", "0x400", "-s", "99999999999"}, {"; error: number out of range [99999999999]"}},
      // Positions past 32 bits, in every mode; an option word for a value.
      {{"-f", "0x100000400"}, {"; error: number out of range [0x100000400]"}},
      {{"-f", "0x400", "-s", "4294967296"}, {"; error: number out of range [4294967296]"}},
      {{"-p", "-s", "0x1000000000000000000"}, {"; error: number out of range [0x1000000000000000000]"}},
      {{"-s", "-p"}, {"; error: -s needs a value"}},
      {{"-p", "-i", "-f", "0x400", "-s", "-q"}, {"; error: -s needs a value"}},
      {{"-p", "-i", "-f"}, {"; error: -f needs a value"}},
      // "$400" unquoted in a POSIX shell arrives as "00".
      {{"-p", "-i", "-f", "00"},
       {"; error: incorrect file or header not found", "; hint: image header on [0x400], use -f 0x400"}},
      {{"-p", "-i", "-f", "00", "-s", "0x500"}, {"; error: region holds other data on [0x0]"}},
      // The image is there, but the region runs on into the firmware.
      {{"-p", "-i", "-f", "0x400", "-s", "0x600"}, {"; error: region holds other data on [0x564]"}},
      // -i forgotten: the dump is not an image file.
      {{"-p", "-f", "0x400"},
       {"; error: not an image, not replaced [dump.bin]", "; hint: to write the image into this file, add -i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    MakeWorkedTree(dir / "ed");
    WriteFile(dir / "ed/a.txt", "edited by hand");
    WriteFile(dir / "dump.bin", dump);
    const auto before = SnapshotTree(dir.path());
    Strings args = {"ed", "dump.bin"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult r = RunTool(args, dir.path());
    Strings expected = c.lines;
    expected.push_back("; Done");
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(SnapshotTree(dir.path()) == before);
  }
}

TEST(SlipTest, TheRightCommandStillPacksIntoTheDump) {
  ScratchDir dir;
  MakeWorkedTree(dir / "ed");
  WriteFile(dir / "ed/a.txt", "edited!");
  const std::string dump = Firmware(0x400, 1) + WorkedImage() + Firmware(0x100, 2);
  WriteFile(dir / "dump.bin", dump);
  ToolResult r = RunTool({"ed", "dump.bin", "-p", "-i", "-f", "0x400", "-s", "0x564"}, dir.path());
  EXPECT_EQ(r.status, 0);
  const std::string after = ReadFile(dir / "dump.bin");
  ASSERT_EQ(after.size(), dump.size());
  EXPECT_TRUE(after.substr(0, 0x400) == dump.substr(0, 0x400));
  EXPECT_TRUE(after.substr(0x564) == dump.substr(0x564));
  r = RunTool({"out", "dump.bin", "-f", "0x400"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "out/a.txt"), "edited!");
}

// The walkthrough of the Windows zip's README.txt, slipped as the README's
// own is (its commands are cmd's, with no prompt): over a dump with
// firmware around its Disk A at 0x400, a folder edited by hand after the
// unpack, with a file of every byte value.
TEST(SlipTest, NoSlipOfTheWindowsWalkthroughCostsData) {
  namespace fs = std::filesystem;
  const std::string source = RIVLET_SOURCE_DIR;
  const std::vector<TWalkStep> steps = ReadWalkthrough(ReadDocument(source + "/doc/README-windows.txt"), "rivlet ");
  ASSERT_GE(steps.size(), 5u) << "README-windows.txt: no walkthrough";
  ScratchDir state;
  fs::copy(fs::u8path(source + "/sample/Disk_A"), fs::u8path(state / "phone"), fs::copy_options::recursive);
  const uint32_t end = 0x34552C;
  WriteFile(state / "full.bin", Firmware(0x400, 3) + std::string(end - 0x400, '\xFF') + Firmware(0x10000, 4));
  ASSERT_EQ(RunTool({"phone", "full.bin", "-p", "-i", "-f", "0x400", "-s", "0x34552C"}, state.path()).status, 0);
  RemoveTree(state / "phone");
  std::string everyByte(256, '\0');
  for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<char>(i);
  size_t slipsRun = 0;
  for (const TWalkStep& step : steps) {
    Strings words = Words("rivlet " + step.command);
    slipsRun += CheckSlips(words, state.path(), "README-windows.txt:" + std::to_string(step.line));
    RunTool(Strings(words.begin() + 1, words.end()), state.path());
    if (words.size() >= 3 && words[1] == "DiskA" && words.size() == 5 && words[3] == "-f") {
      // Step 3: the user's edits.
      WriteFile(state / "DiskA/readme.txt", "edited on the PC\r\n");
      WriteFile(state / "DiskA/Photos/every byte.bin", everyByte);
      WriteFile(state / "DiskA/\xE5\x86\x99\xE7\x9C\x9F.bin", everyByte + everyByte);
    }
  }
  EXPECT_GT(slipsRun, 100u);  // the walkthrough's commands were found and slipped
}

}  // namespace
