// File data on its way between the host and an image: the platform's copy
// and read calls, and whole files of every size class through pack and
// unpack.
#include <gtest/gtest.h>

#include "ApiFunc/ApiFunc.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "test_util.h"
#include "unpack/unpack.h"

namespace {

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Sizes on both sides of the point where the writer stops buffering file
// data and hands it to the kernel's copy, and of the copy's fallback buffer.
TEST(CopyTest, FilesOfEverySizeSurvivePackAndUnpack) {
  const size_t sizes[] = {0, 1, 3, 4, 5, 65535, 65536, 65537, 262144, 262147, 1048577, 3000001};
  ScratchDir dir;
  MakeDirs(dir / "src/sub");
  for (size_t i = 0; i < std::size(sizes); ++i) {
    WriteFile(dir / ((i % 2 ? "src/sub/f" : "src/f") + std::to_string(i)), Pattern(sizes[i], static_cast<unsigned>(i)));
  }
  bool packed = false;
  bool unpacked = false;
  const TCaptured run = Capture([&](TReport& r) {
    packed = PackImage(r, dir / "img.bin", dir / "src/", 0);
    unpacked = UnpackImage(r, dir / "img.bin", dir / "out/", 0);
    return true;
  });
  const bool errors = run.errors;
  const std::string& sink = run.lines;
  EXPECT_TRUE(packed);
  EXPECT_TRUE(unpacked);
  EXPECT_FALSE(errors) << sink;
  EXPECT_EQ(SnapshotTree(dir / "out"), SnapshotTree(dir / "src"));
}

// The copy and the single read deliver what the source holds and stop
// where it ends.
TEST(CopyTest, CopyAndReadStopWhereTheSourceEnds) {
  struct Case {
    const char* what;
    size_t sourceLength;
    uint64_t pos, n;
    uint64_t expected;
  } cases[] = {
      {"whole file", 5000, 0, 5000, 5000},
      {"middle of the file", 5000, 1000, 2000, 2000},
      {"past the end", 5000, 4000, 2000, 1000},
      {"start beyond the end", 5000, 9000, 10, 0},
      {"empty source", 0, 0, 10, 0},
      {"start beyond any file", 10, uint64_t{1} << 63, 10, 0},
      // Large copies between offsets that lie differently within a page
      // go through a mapping of the source, in windows of 1 MiB.
      {"large, through a mapping", 700001, 4097, 690000, 690000},
      {"large, through a mapping, past the end", 300000, 244, 400000, 299756},
      {"large, offsets alike within a page", 300000, 3, 200000, 200000},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = Pattern(c.sourceLength, 7);
    WriteFile(dir / "src", data);
    THandle src = OpenForRead(dir / "src");
    WriteFile(dir / "dst", "");
    THandle dst = OpenForUpdate(dir / "dst");
    ASSERT_NE(src, kNoHandle);
    ASSERT_NE(dst, kNoHandle);
    uint64_t copied = 99;
    EXPECT_EQ(CopyRange(src, c.pos, dst, 3, c.n, &copied), TCopy::kDone);
    EXPECT_EQ(copied, c.expected);
    std::string read(static_cast<size_t>(c.n), '\0');
    EXPECT_EQ(ReadOnce(src, c.pos, read.data(), read.size()), static_cast<int64_t>(c.expected));
    CloseFile(src);
    CloseFile(dst);
    const std::string part = c.expected == 0 ? "" : data.substr(static_cast<size_t>(c.pos), static_cast<size_t>(c.expected));
    EXPECT_EQ(read.substr(0, static_cast<size_t>(c.expected)), part);
    EXPECT_EQ(ReadFile(dir / "dst"), c.expected == 0 ? "" : std::string(3, '\0') + part);
  }
}

// A source the kernel's copy cannot serve goes through the read/write loop,
// more than one buffer's worth of it.
#ifndef _WIN32
TEST(CopyTest, CopyFallsBackToReadAndWrite) {
  ScratchDir dir;
  THandle src = OpenForRead("/dev/zero");
  WriteFile(dir / "dst", "xyz");
  THandle dst = OpenForUpdate(dir / "dst");
  ASSERT_NE(src, kNoHandle);
  ASSERT_NE(dst, kNoHandle);
  uint64_t copied = 0;
  EXPECT_EQ(CopyRange(src, 0, dst, 1, 600000, &copied), TCopy::kDone);
  EXPECT_EQ(copied, 600000u);
  CloseFile(src);
  CloseFile(dst);
  EXPECT_EQ(ReadFile(dir / "dst"), "x" + std::string(600000, '\0'));
}
#endif

}  // namespace
