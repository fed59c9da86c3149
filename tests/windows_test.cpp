// What only Windows has: names it reads as devices, streams or paths,
// CR LF and backslashes in the lines, paths past MAX_PATH, files other
// programs hold open without sharing, reparse points in the target, and a
// file system that ignores case.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"
#include "platform/platform.h"
#include "test_util.h"
#include "unpack/unpack.h"

namespace {

using Strings = std::vector<std::string>;

std::string Utf8Of(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) out += static_cast<char>(c);  // ASCII here
  return out;
}

void PutName(std::string& img, size_t pos, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(img, pos + 2 * i, name[i]);
}

// An image whose root holds the given directories, each without a section
// of its own (so each is made empty).
std::string DirectoriesImage(const std::vector<std::u16string>& names) {
  uint32_t end = 12;
  for (const std::u16string& name : names) end = AlignUp4(end) + 14 + 2 * static_cast<uint32_t>(name.size());
  const uint32_t dirArea = AlignUp4(end);
  std::string img = ImageHeaders(dirArea, 0, 44 + dirArea);
  img.resize(128 + 44 + dirArea, '\xFF');
  Put16(img, 128 + 44, static_cast<uint16_t>(end));
  Put16(img, 128 + 46, 0x0CFF);
  Put32(img, 128 + 48, 0);
  Put32(img, 128 + 52, 0);
  uint32_t at = 56;
  for (const std::u16string& name : names) {
    const size_t pos = 128 + at;
    Put16(img, pos, static_cast<uint16_t>(14 + 2 * name.size()));
    Put16(img, pos + 2, 0x100E);
    Put32(img, pos + 4, 0);
    Put32(img, pos + 8, 0);
    img[pos + 12] = '\xFF';
    img[pos + 13] = static_cast<char>(name.size());
    PutName(img, pos + 14, name);
    at = AlignUp4(at + 14 + 2 * static_cast<uint32_t>(name.size()));
  }
  return img;
}

class WindowsUnpackTest : public ::testing::Test {
 protected:
  Strings Unpack(const std::string& image, bool overwrite = false) {
    return UnpackInProcess(image, dir_ / "img.bin", out_, &errors_, overwrite);
  }

  ScratchDir dir_;
  std::string out_ = dir_ / "out";
  bool errors_ = false;
};

// A name that would be a path, a stream or a device on Windows is refused
// as a file and as a directory, and nothing is made for it anywhere.
TEST_F(WindowsUnpackTest, NamesWindowsReadsOtherwiseAreRefused) {
  const std::u16string names[] = {
      u"a\\b", u"..\\x", u"a:b", u"x::$DATA", u"a*", u"a?", u"a\"b", u"<a>", u"a|b",
      u"a\nb", u"\x01", u"a\x1F", u"name.", u"name ", u"..",
      u"CON", u"con", u"Nul", u"nul.txt", u"PRN.tar.gz", u"aux", u"COM1", u"com9.log", u"LPT1", u"lpt9",
      u"COM0", u"lpt0.txt", u"COM\u00B9", u"com\u00B2.log", u"LPT\u00B3", u"CONIN$", u"conout$", u"Conin$.txt",
  };
  for (const std::u16string& name : names) {
    // The line names the entry, a control character in it printed as '?'.
    std::string shown = Utf16ToUtf8(name);
    std::replace_if(shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
    for (bool directory : {false, true}) {
      SCOPED_TRACE(Utf16ToUtf8(name) + (directory ? " as a directory" : " as a file"));
      RemoveTree(out_);
      const Strings lines = Unpack(directory ? DirectoriesImage({name}) : FilesImage({{name, "data"}}));
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), "; error: unsafe name skipped [" + shown + "] on [0xB8]") !=
                  lines.end());
      EXPECT_EQ(ListTree(out_), Strings{});
      EXPECT_EQ(ListTree(dir_.path()), (Strings{"img.bin", "out/"}));
    }
  }
}

// Near misses of the device names are names like any other.
TEST_F(WindowsUnpackTest, NamesCloseToDeviceNamesAreKept) {
  const std::u16string names[] = {u"CONSOLE", u"con_", u"COM10", u"LPT", u"nul-", u"x.con", u"a.b", u"a b"};
  for (const std::u16string& name : names) {
    SCOPED_TRACE(Utf16ToUtf8(name));
    RemoveTree(out_);
    Unpack(FilesImage({{name, "data"}}));
    EXPECT_FALSE(errors_);
    EXPECT_EQ(ListTree(out_), Strings{Utf16ToUtf8(name)});
    EXPECT_EQ(ReadFile(out_ + "\\" + Utf16ToUtf8(name)), "data");
  }
}

// Two entries that differ only in case land on one file here: the later
// wins and the lost contents are reported; two such directories merge.
TEST_F(WindowsUnpackTest, NamesDifferingInCaseLandOnOneFile) {
  Strings lines = Unpack(FilesImage({{u"readme.txt", "first"}, {u"README.TXT", "second"}}));
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "; error: name used twice, earlier contents lost [" + out_ + "\\README.TXT]") != lines.end());
  // The later file is renamed over the earlier one, whose name may keep
  // its case (the file system's choice): one file, the later contents.
  const Strings tree = ListTree(out_);
  ASSERT_EQ(tree.size(), 1u);
  std::string upper = tree[0];
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper, "README.TXT");
  EXPECT_EQ(ReadFile(out_ + "\\readme.txt"), "second");

  RemoveTree(out_);
  Unpack(DirectoriesImage({u"Photos", u"PHOTOS"}));
  EXPECT_FALSE(errors_);
  EXPECT_EQ(ListTree(out_), Strings{"Photos/"});
}

// Every line ends in CR LF, and the directory lines end in "\" whether the
// argument ended in "\", "/" or nothing.
TEST(WindowsCliTest, LinesEndInCrLfWithBackslashes) {
  const std::string unpacked =
      "; Offset directories [0x2C]\r\n; Size directories [0x68]\r\n; Offset files [0x94]\r\n"
      "; Size files [0x44]\r\n; Offset data [0xD8]\r\n"
      "; Extracting [out\\] on [0xAC] length [0x34]\r\n"
      ";  [a.txt] on [0x114] length [0x5]\r\n;  [bb.bin] on [0x12C] length [0x4]\r\n"
      "; Extracting [d1\\] on [0xE0] length [0x1C]\r\n;  [x] on [0x148] length [0x0]\r\n"
      "; Extracting [e\\] on [0xFC] length [0xC]\r\n; Extracting [d22\\] on [0x108] length [0xC]\r\n"
      "; Done\r\n";
  const std::string packed =
      "; Offset directories [0x2C]\r\n; Size directories [0x68]\r\n; Offset files [0x94]\r\n"
      "; Size files [0x44]\r\n; Offset data [0xD8]\r\n"
      "; Packing [root\\] on [0x2C]\r\n;  [a.txt] on [0x94]\r\n;  [bb.bin] on [0xAC]\r\n"
      "; Packing [d1\\] on [0x60]\r\n;  [x] on [0xC8]\r\n; Packing [e\\] on [0x7C]\r\n"
      "; Packing [d22\\] on [0x88]\r\n; Done\r\n";
  for (const char* end : {"", "\\", "/"}) {
    SCOPED_TRACE(std::string("argument ending in [") + end + "]");
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    ToolResult r = RunTool({std::string("root") + end, "image.bin", "-p"}, dir.path());
    EXPECT_EQ(r.out, packed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "image.bin"), WorkedImage());
    r = RunTool({std::string("out") + end, "image.bin"}, dir.path());
    EXPECT_EQ(r.out, unpacked);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(SnapshotTree(dir / "out"), SnapshotTree(dir / "root"));
  }
  ScratchDir dir;
  const ToolResult banner = RunTool({}, dir.path());
  EXPECT_EQ(std::count(banner.out.begin(), banner.out.end(), '\n'), 30);
  EXPECT_EQ(std::count(banner.out.begin(), banner.out.end(), '\r'), 30);
  EXPECT_EQ(banner.lines.size(), 30u);
}

// Paths longer than MAX_PATH (260) in the arguments and inside the tree,
// packing and unpacking.
TEST(WindowsCliTest, PathsPastMaxPathBothWays) {
  ScratchDir dir;
  const std::string level(100, 'l');
  const std::string deep = dir / (level + "/" + level + "/" + level);  // over 300 characters
  MakeDirs(deep);
  const std::string src = deep + "\\src";
  MakeDirs(src + "\\" + level + "\\" + level);
  WriteFile(src + "\\" + level + "\\" + level + "\\" + level + ".txt", "far down");
  WriteFile(src + "\\top.bin", "top");
  ASSERT_GT(src.size(), 260u);

  const std::string image = deep + "\\image.bin";
  ToolResult r = RunTool({src, image, "-p"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.lines.back(), "; Done");
  r = RunTool({deep + "\\out", image}, dir.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(SnapshotTree(deep + "\\out"), SnapshotTree(src));
  EXPECT_EQ(ReadFile(deep + "\\out\\" + level + "\\" + level + "\\" + level + ".txt"), "far down");
}

// A file another program holds open is packed where its sharing allows
// reading; where it does not, that file gets an error line, the walk goes
// on, and no image is written.
TEST(WindowsCliTest, FilesHeldOpenByOthers) {
  struct Case {
    const char* what;
    DWORD access, share;
    bool readable;
  } cases[] = {
      {"held without sharing", GENERIC_READ, 0, false},
      {"being written, reading shared", GENERIC_WRITE, FILE_SHARE_READ, true},
      {"being read, reading shared", GENERIC_READ, FILE_SHARE_READ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    WriteFile(dir / "root/held.log", "in use");
    HANDLE held = CreateFileW(HostPath(dir / "root/held.log").c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ToolResult r = RunTool({"root", "image.bin", "-p"}, dir.path());
    CloseHandle(held);
    const bool reported =
        std::find(r.lines.begin(), r.lines.end(), "; error: cannot open file [root\\held.log]: in use by another program") != r.lines.end();
    EXPECT_EQ(reported, !c.readable) << r.out;
    EXPECT_EQ(r.status, c.readable ? 0 : 1);
    ASSERT_EQ(r.lines.back(), "; Done");
    if (!c.readable) {
      EXPECT_EQ(r.lines.end()[-2], "; error: image not written [image.bin]");
      EXPECT_FALSE(Exists(dir / "image.bin"));
      EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
      continue;
    }
    r = RunTool({"out", "image.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "out/held.log"), "in use");
    EXPECT_EQ(ReadFile(dir / "out/a.txt"), "hello");
  }
}

// Packing into a dump in place replaces the dump by name once the new one
// is complete; Windows allows that only while no other program holds the
// old one open without delete sharing, and when one does, the dump stays
// as it was and nothing is left beside it.
TEST(WindowsCliTest, PackingIntoADumpReplacesItWhole) {
  for (bool heldByOther : {false, true}) {
    SCOPED_TRACE(heldByOther ? "held open by another program" : "not held");
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    // Firmware around a region of erased flash.
    std::string old(8192, '\x5A');
    old.replace(1024, 4096 - 1024, std::string(4096 - 1024, '\xFF'));
    WriteFile(dir / "dump.bin", old);
    HANDLE held = INVALID_HANDLE_VALUE;
    if (heldByOther) {
      held = CreateFileW(HostPath(dir / "dump.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(held, INVALID_HANDLE_VALUE);
    }
    ToolResult r = RunTool({"root", "dump.bin", "-p", "-i", "-f", "1024", "-s", "4096"}, dir.path());
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "; Done");
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
    if (heldByOther) {
      EXPECT_EQ(r.lines[r.lines.size() - 2], "; error: cannot replace image [dump.bin]: in use by another program");
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(ReadFile(dir / "dump.bin") == old);
    } else {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(ReadFile(dir / "dump.bin") ==
                  old.substr(0, 1024) + WorkedImage() + std::string(4096 - 1024 - 356, '\xFF') + old.substr(4096));
    }
  }
}

// Makes `link` a reparse point leading to the directory `target`: a
// junction (which needs no privilege), else a symbolic link. False when
// this system makes neither (Wine makes neither).
bool MakeDirectoryLink(const std::string& target, const std::string& link) {
  const std::wstring to = HostPath(target).substr(4), at = HostPath(link);
  if (CreateDirectoryW(at.c_str(), nullptr)) {
    HANDLE h = CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const std::wstring substitute = L"\\??\\" + to;
    std::string buffer(8 + 8 + 2 * (substitute.size() + 2), '\0');
    Put32(buffer, 0, IO_REPARSE_TAG_MOUNT_POINT);
    Put16(buffer, 4, static_cast<uint16_t>(buffer.size() - 8));
    Put16(buffer, 10, static_cast<uint16_t>(2 * substitute.size()));  // substitute name length
    Put16(buffer, 12, static_cast<uint16_t>(2 * substitute.size() + 2));  // print name offset
    for (size_t i = 0; i < substitute.size(); ++i) Put16(buffer, 16 + 2 * i, substitute[i]);
    DWORD got = 0;
    const bool made = h != INVALID_HANDLE_VALUE &&
                      DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &got, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!made) RemoveDirectoryW(at.c_str());
  }
  if ((GetFileAttributesW(at.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    CreateSymbolicLinkW(at.c_str(), to.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2);  // unprivileged
  }
  const DWORD attributes = GetFileAttributesW(at.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

TEST_F(WindowsUnpackTest, ReparsePointsInTheTargetAreNotFollowed) {
  ScratchDir outside;
  MakeDirs(out_);
  // Where this system makes no junction or link (Wine), the directory d1
  // is presented as one through the platform's seam: nothing may go into
  // it either way.
  std::string into = outside.path();
  if (!MakeDirectoryLink(outside.path(), out_ + "\\d1")) {
    MakeDirs(out_ + "\\d1");
    PresentAsReparsePoint(InfoOfPath(out_ + "\\d1", false).id);
    into = out_ + "\\d1";
  }
  // A reparse point where the image puts a folder differs from it: nothing
  // is written. With -o, it is left alone and reported.
  Strings lines = Unpack(WorkedImage());
  EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                        "; error: [" + out_ + "\\d1] differs from the image, not replaced") != lines.end());
  EXPECT_FALSE(Exists(out_ + "\\a.txt"));
  lines = Unpack(WorkedImage(), true);
  PresentAsReparsePoint({});
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "; error: cannot create directory [" + out_ + "\\d1]") !=
              lines.end());
  EXPECT_EQ(ListTree(into), Strings{});
  EXPECT_EQ(ReadFile(out_ + "\\a.txt"), "hello");  // the rest is unpacked
  EXPECT_TRUE(errors_);
}

// A target whose own name Windows reads as a device, or whose final dot or
// space it would drop, is refused as a whole: no folder that cmd could not
// remove is made.
TEST(WindowsCliTest, ATargetNamedWhatWindowsMisreadsIsNotMade) {
  for (const std::string target : {"con", "COM1", "aux.txt", "conin$", "nul\\", "out.", "space "}) {
    SCOPED_TRACE("[" + target + "]");
    ScratchDir dir;
    WriteFile(dir / "img.bin", WorkedImage());
    const ToolResult r = RunTool({target, "img.bin"}, dir.path());
    const std::string shown = target.back() == '\\' ? target : target + "\\";
    EXPECT_EQ(r.lines, Concat(kWorkedLayout, {"; error: cannot create directory [" + shown + "]", "; Done"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ListTree(dir.path()), Strings{"img.bin"});
  }
}

// An image or dump path naming a device is never opened, so never waited
// on: the run ends at once with its error line, and nothing is made.
TEST(WindowsCliTest, DeviceNamesAsTheImageAreRefused) {
  struct Case {
    Strings args;
    std::string line;
  } cases[] = {
      {{"-l", "aux.img"}, "; error: cannot open image [aux.img]"},
      {{"-c", "COM1"}, "; error: cannot open image [COM1]"},
      {{"out", "con"}, "; error: cannot open image [con]"},
      {{"out", "com1.bin"}, "; error: cannot open image [com1.bin]"},
      {{"out", "sub\\CONIN$"}, "; error: cannot open image [sub\\CONIN$]"},
      {{"-l", "lpt0"}, "; error: cannot open image [lpt0]"},
      {{"root", "nul", "-p", "-i", "-s", "4096"}, "; error: cannot open image [nul]"},
      // Packing a new image there: a device at the image path is left alone.
      {{"root", "prn.img", "-p"}, "; error: cannot create image [prn.img]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ScratchDir dir;
    MakeWorkedTree(dir / "root");
    const Strings before = ListTree(dir.path());
    const ToolResult r = RunTool(c.args, dir.path());
    ASSERT_GE(r.lines.size(), 2u) << r.out;
    EXPECT_EQ(r.lines[r.lines.size() - 2], c.line);
    EXPECT_EQ(r.lines.back(), "; Done");
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(), [](const std::string& l) { return l.rfind("; error:", 0) == 0; }),
              1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ListTree(dir.path()), before);
  }
}

// "M:" alone is the current folder of drive M, as in cmd, and "M:name" a
// name in it; neither is the root of the drive. The drive is one Wine
// provides (C: under Wine, its prefix's drive_c), its current folder (as
// cmd keeps it, in the variable "=C:") a scratch folder.
TEST(WindowsCliTest, ABareDriveIsItsCurrentFolder) {
  // The scratch folder's drive is the one named, while the tool runs in a
  // folder on another drive (the build's, where it writes nothing), so
  // that the drive's current folder comes from the variable alone.
  ScratchDir dir;
  const std::string d = Utf8Of(HostPath(dir.path()).substr(4, 2));
  const std::string elsewhere = std::string(RIVLET_BINARY).substr(0, std::string(RIVLET_BINARY).find_last_of("/\\"));
  ASSERT_NE(elsewhere.substr(0, 2), d) << "the build lies on the scratch folder's drive";
  MakeDirs(dir / "sub");
  WriteFile(dir / "sub/img.bin", WorkedImage());
  auto atRoot = [&] { return Exists(d + "\\a.txt") || Exists(d + "\\d1") || Exists(d + "\\named"); };
  ASSERT_FALSE(atRoot());
  const std::wstring variable = L"=" + HostPath(dir.path()).substr(4, 2);
  ASSERT_TRUE(SetEnvironmentVariableW(variable.c_str(), HostPath(dir / "sub").substr(4).c_str()));
  const ToolResult bare = RunTool({d, d + "img.bin"}, elsewhere);
  // Compared as unpacked: the same folder, not the drive's root.
  const ToolResult compared = RunTool({d, d + "img.bin", "-d", "-q"}, elsewhere);
  const ToolResult named = RunTool({d + "named", d + "img.bin"}, elsewhere);
  SetEnvironmentVariableW(variable.c_str(), nullptr);
  EXPECT_FALSE(atRoot());
  EXPECT_EQ(bare.status, 0) << bare.out;
  EXPECT_EQ(bare.lines, Concat(WorkedUnpackLines(".", 0), {"; Done"}));
  EXPECT_EQ(compared.status, 0) << compared.out;
  ASSERT_GE(compared.lines.size(), 2u) << compared.out;
  EXPECT_EQ(compared.lines[compared.lines.size() - 2], "; Same");
  EXPECT_EQ(named.status, 0) << named.out;
  EXPECT_EQ(named.lines, Concat(WorkedUnpackLines("named", 0), {"; Done"}));
  EXPECT_EQ(ListTree(dir.path()),
            (Strings{"sub/", "sub/a.txt", "sub/bb.bin", "sub/d1/", "sub/d1/e/", "sub/d1/x", "sub/d22/", "sub/img.bin",
                     "sub/named/", "sub/named/a.txt", "sub/named/bb.bin", "sub/named/d1/", "sub/named/d1/e/",
                     "sub/named/d1/x", "sub/named/d22/"}));
}

// Unpacking over a file another program holds: the new file is written
// beside it and renamed over it. Where the holder's sharing lets the name
// go, the new contents take it; where not, the line tells and the old file
// stays as it was. Never is the file lost, while held or after.
TEST(WindowsCliTest, AFileHeldByAnotherProgramIsReplacedOrReported) {
  struct Case {
    const char* what;
    DWORD access, share;
  } cases[] = {
      {"no sharing", GENERIC_READ, 0},
      {"reading shared", GENERIC_READ, FILE_SHARE_READ},
      {"writing shared", GENERIC_READ, FILE_SHARE_WRITE},
      {"deleting shared", GENERIC_READ, FILE_SHARE_DELETE},
      {"reading and writing shared", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"reading and deleting shared", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE},
      {"writing and deleting shared", GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"all shared", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  int replaced = 0, reported = 0;
  for (const Case& c : cases) {
    const bool mustRefuse = c.share == 0;
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "img.bin", WorkedImage());
    MakeDirs(dir / "out");
    WriteFile(dir / "out/a.txt", "the old contents");
    HANDLE held = CreateFileW(HostPath(dir / "out/a.txt").c_str(), c.access, c.share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // With -o: a file that cannot be read counts as differing.
    const ToolResult r = RunTool({"out", "img.bin", "-o"}, dir.path());
    const bool refused =
        std::find(r.lines.begin(), r.lines.end(), "; error: cannot create file [out\\a.txt]: in use by another program") != r.lines.end();
    // While still held: one of the two, and nothing left beside it.
    EXPECT_TRUE(Exists(dir / "out/a.txt"));
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
    CloseHandle(held);
    EXPECT_TRUE(refused || !mustRefuse);
    if (refused) {
      ++reported;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(ReadFile(dir / "out/a.txt"), "the old contents");
    } else {
      ++replaced;
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFile(dir / "out/a.txt"), "hello");
    }
    EXPECT_EQ(ListTree(dir / "out"), (Strings{"a.txt", "bb.bin", "d1/", "d1/e/", "d1/x", "d22/"}));
  }
  // Without sharing the name cannot go. (Windows 10 and later let it go
  // under delete sharing; Wine never while the file is open.)
  EXPECT_GE(reported, 1);
  EXPECT_EQ(replaced + reported, 8);
}

// The lock -i takes on a dump: a second holder is refused at once, the
// bytes stay readable, and the lock goes with the handle that took it.
TEST(WindowsPlatformTest, LockExclusiveRefusesASecondHolder) {
  ScratchDir dir;
  WriteFile(dir / "dump.bin", std::string(4096, '\xFF'));
  THandle first = OpenForUpdate(dir / "dump.bin");
  THandle second = OpenForRead(dir / "dump.bin");
  ASSERT_NE(first, kNoHandle);
  ASSERT_NE(second, kNoHandle);
  EXPECT_TRUE(LockExclusive(first));
  EXPECT_FALSE(LockExclusive(second));
  // Advisory: every byte can still be read and written, through any handle.
  char byte = 0;
  EXPECT_EQ(ReadAt(second, 4095, &byte, 1), 1);
  EXPECT_EQ(byte, '\xFF');
  EXPECT_TRUE(WriteAt(first, 0, "R", 1));
  CloseFile(first);
  EXPECT_TRUE(LockExclusive(second));
  CloseFile(second);
  EXPECT_EQ(ReadFile(dir / "dump.bin")[0], 'R');
}

// What Explorer shows under Properties, and the manifest Windows reads
// before the program starts, as built into rivlet.exe.
TEST(WindowsCliTest, VersionInformationAndManifestAreBuiltIn) {
  const std::wstring exe = HostPath(RIVLET_BINARY);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00070000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00070000u);
  auto value = [&](const wchar_t* name) {
    wchar_t* text = nullptr;
    UINT units = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&text), &units) || text == nullptr)
      return std::string("(none)");
    std::string out;
    for (const wchar_t* c = text; *c != 0; ++c) out += static_cast<char>(*c);
    return out;
  };
  EXPECT_EQ(value(L"ProductName"), "Rivlet");
  EXPECT_EQ(value(L"FileVersion"), "7.0");
  EXPECT_EQ(value(L"ProductVersion"), "7.0");
  EXPECT_NE(value(L"FileDescription").find("Siemens SX1"), std::string::npos);
  const std::string license = ReadFile(std::string(RIVLET_SOURCE_DIR) + "/LICENSE");
  const size_t at = license.find("Copyright");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(value(L"LegalCopyright"), license.substr(at, license.find('\n', at) - at));

  HMODULE module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const std::string manifest(bytes, SizeofResource(module, found));
  FreeLibrary(module);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                          "</longPathAware>"),
            std::string::npos);
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos);
  for (const char* os : {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                         "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}) {
    EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"{") + os + "}\"/>"), std::string::npos) << os;
  }
}

}  // namespace
