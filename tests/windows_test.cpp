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
#include "test_util.h"
#include "unpack/unpack.h"

namespace {

using Strings = std::vector<std::string>;

void PutName(std::string& img, size_t pos, const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) Put16(img, pos + 2 * i, name[i]);
}

// An image whose root holds the given files, in that order.
std::string FilesImage(const std::vector<std::pair<std::u16string, std::string>>& files) {
  uint32_t listSize = 0, dataSize = 0;
  for (const auto& [name, contents] : files) {
    listSize = AlignUp4(listSize + 14 + 2 * static_cast<uint32_t>(name.size()));
    dataSize += AlignUp4(static_cast<uint32_t>(contents.size()));
  }
  std::string img = ImageHeaders(12, listSize, 56 + listSize + dataSize);
  img.resize(128 + 56 + listSize + dataSize, '\xFF');
  Put16(img, 128 + 44, 12);
  Put16(img, 128 + 46, 0x0CFF);
  Put32(img, 128 + 48, listSize == 0 ? 0 : 56);
  Put32(img, 128 + 52, listSize);
  uint32_t entry = 56, data = 56 + listSize;
  for (const auto& [name, contents] : files) {
    const size_t pos = 128 + entry;
    Put16(img, pos, static_cast<uint16_t>(14 + 2 * name.size()));
    Put16(img, pos + 2, 0x010E);
    Put32(img, pos + 4, static_cast<uint32_t>(contents.size()));
    Put32(img, pos + 8, data);
    img[pos + 12] = '\xFF';
    img[pos + 13] = static_cast<char>(name.size());
    PutName(img, pos + 14, name);
    img.replace(128 + data, contents.size(), contents);
    entry = AlignUp4(entry + 14 + 2 * static_cast<uint32_t>(name.size()));
    data += AlignUp4(static_cast<uint32_t>(contents.size()));
  }
  return img;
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
  Strings Unpack(const std::string& image) {
    WriteFile(dir_ / "img.bin", image);
    std::string sink;
    CaptureOutput(&sink);
    UnpackImage(dir_ / "img.bin", out_ + "\\", 0);
    errors_ = ErrorPrinted();
    CaptureOutput(nullptr);
    return Lines(sink);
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
  };
  for (const std::u16string& name : names) {
    for (bool directory : {false, true}) {
      SCOPED_TRACE(Utf16ToUtf8(name) + (directory ? " as a directory" : " as a file"));
      RemoveTree(out_);
      const Strings lines = Unpack(directory ? DirectoriesImage({name}) : FilesImage({{name, "data"}}));
      EXPECT_TRUE(std::find(lines.begin(), lines.end(), "; error: unsafe name skipped on [0xB8]") != lines.end());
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
  EXPECT_EQ(ListTree(out_), Strings{"README.TXT"});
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
  EXPECT_EQ(std::count(banner.out.begin(), banner.out.end(), '\n'), 9);
  EXPECT_EQ(banner.out.find("\n"), banner.out.find("\r\n") + 1);
  EXPECT_EQ(banner.lines.size(), 9u);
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
// reading; where it does not, that file gets an error line and is listed
// empty, and the rest of the tree is packed.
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
        std::find(r.lines.begin(), r.lines.end(), "; error: cannot open file [root\\held.log]") != r.lines.end();
    EXPECT_EQ(reported, !c.readable) << r.out;
    EXPECT_EQ(r.status, c.readable ? 0 : 1);
    ASSERT_EQ(r.lines.back(), "; Done");
    r = RunTool({"out", "image.bin"}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(dir / "out/held.log"), c.readable ? "in use" : "");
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
      EXPECT_EQ(r.lines[r.lines.size() - 2], "; error: cannot replace image [dump.bin]");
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
  if (!MakeDirectoryLink(outside.path(), out_ + "\\d1")) GTEST_SKIP() << "this system makes no junction or link";
  Strings lines = Unpack(WorkedImage());
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "; error: cannot create directory [" + out_ + "\\d1]") !=
              lines.end());
  EXPECT_EQ(ListTree(outside.path()), Strings{});
  EXPECT_TRUE(errors_);
}

}  // namespace
