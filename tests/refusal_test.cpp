// Every refusal says why and, where there is a likely one, what to type
// instead: the table below holds the slips people make at the moment of
// the mistake, with the error, reason and hint lines each one prints.
// Every case ends with a failing exit status and leaves every file as it was.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

// The lines a person acts on: errors, warnings and hints.
Strings Refusal(const Strings& lines) {
  Strings kept;
  for (const std::string& line : lines)
    if (line.rfind("; error:", 0) == 0 || line.rfind("; warning:", 0) == 0 || line.rfind("; hint:", 0) == 0)
      kept.push_back(line);
  return kept;
}

TEST(RefusalTest, EachNamesItsCauseAndFix) {
  // A dump as a flasher reads it: firmware, the image at 0x400, erased
  // flash up to 0x1400, firmware again.
  std::string firmware(0x400, '\0');
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<char>(i * 13 + 1);
  const std::string dump = firmware + WorkedImage() + std::string(0x1000 - WorkedImage().size(), '\xFF') + firmware;
  struct Case {
    Strings args;
    Strings lines;
  } cases[] = {
      // -p forgotten: the image does not exist yet, the folder does.
      {{"DiskA", "new.img"},
       {"; error: cannot open image [new.img]: no such file",
        "; hint: to pack the folder into a new image, add -p: rivlet DiskA new.img -p"}},
      // Mode words before the paths, or after them for -l and -c.
      {{"-p", "DiskA", "full.bin"}, {"; error: the folder and the image come first: rivlet DiskA full.bin -p"}},
      {{"-d", "DiskA", "full.bin", "-f", "0x400"},
       {"; error: the folder and the image come first: rivlet DiskA full.bin -d -f 0x400"}},
      {{"full.bin", "-l"}, {"; error: -l and -c come first: rivlet -l full.bin"}},
      {{"full.bin", "-c", "-f", "0x400"}, {"; error: -l and -c come first: rivlet -c full.bin -f 0x400"}},
      // Options written the Windows way: one line, and the command as meant.
      {{"DiskA", "full.bin", "/p", "/i", "/f", "0x400"},
       {"; error: options start with -, not / [/p]", "; hint: rivlet DiskA full.bin -p -i -f 0x400"}},
      // A parent folder that is not there.
      {{"DiskA", Native("no/where/disk.img"), "-p"},
       {"; error: cannot create image [" + Native("no/where/disk.img") + "]: its parent folder does not exist"}},
      {{Native("no/where/DiskA"), "full.bin", "-f", "0x400"},
       {"; error: cannot create directory [" + Native("no/where/DiskA/") + "]: its parent folder does not exist"}},
      // A folder where the image goes.
#ifdef _WIN32
      {{"out", "DiskA"}, {"; error: cannot open image [DiskA]: is a folder"}},
#else
      {{"out", "DiskA"}, {"; error: incorrect file or header not found", "; hint: [DiskA] is a folder, not an image file"}},
#endif
      {{"DiskA", "Photos", "-p"}, {"; error: cannot create image [Photos]: is a folder"}},
      // The two causes of an image that does not fit.
      {{"DiskA", "new.img", "-p", "-s", "300"},
       {"; error: incorrect filesize", "; hint: take files out of the folder, or give a larger -s"}},
      {{"DiskA", "full.bin", "-p", "-i", "-f", "0x400", "-s", "0x9000"},
       {"; error: incorrect filesize", "; hint: -s ends on [0x9000], past the end of the dump on [0x1800]"}},
      // -s inside the old image.
      {{"DiskA", "full.bin", "-p", "-i", "-f", "0x400", "-s", "0x500"},
       {"; error: region holds other data on [0x400]",
        "; hint: -s ends on [0x500], inside the image on [0x400], which ends on [0x564]: give -s 0x564 or more"}},
      // Into a dump at a wrong offset: where the image is.
      {{"DiskA", "full.bin", "-p", "-i", "-f", "0x404"},
       {"; error: incorrect file or header not found", "; hint: image header on [0x400], use -f 0x400"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScratchDir dir;
    MakeWorkedTree(dir / "DiskA");
    MakeDirs(dir / "Photos");
    WriteFile(dir / "full.bin", dump);
    const auto before = SnapshotTree(dir.path());
    ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(Refusal(r.lines), c.lines);
    EXPECT_EQ(r.lines.back(), "; Done");
    // A comparison that fails answers 2, as cmp and diff do.
    const bool compare = std::find(c.args.begin(), c.args.end(), "-d") != c.args.end();
    EXPECT_EQ(r.status, compare ? 2 : 1);
    EXPECT_TRUE(SnapshotTree(dir.path()) == before);
  }
}

}  // namespace
