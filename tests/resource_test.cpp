// Writes that fail part-way: the built binary runs under a file-size limit,
// so the kernel refuses the write that would pass it. Pack and unpack must
// report it, exit with status 1 and still end with "; Done"; pack must
// leave the old image as it was and nothing beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

bool Has(const ToolResult& r, const std::string& line) {
  return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

TEST(ResourceTest, PackStoppedByTheFileSizeLimitKeepsTheOldImage) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // name, length
    uint64_t limit;
    std::string offset;
  } cases[] = {
      {"inside the headers", {{"a.txt", 5}}, 100, "0"},
      {"inside buffered small files",
       {{"f01", 3000}, {"f02", 3001}, {"f03", 3002}, {"f04", 3003}, {"f05", 3000},
        {"f06", 3000}, {"f07", 3000}, {"f08", 3000}, {"f09", 3000}, {"f10", 3000}},
       16000, "0"},
      {"inside a large file copied by the kernel", {{"big.bin", 300000}}, 100000, "0"},
      {"start offset past the limit", {{"a.txt", 5}}, 4096, "8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    MakeDirs(dir / "tree/sub");
    for (const auto& [name, length] : c.files) WriteFile(dir / ("tree/sub/" + name), std::string(length, 'r'));
    WriteFile(dir / "img", OlderImage());
    ToolResult r = RunTool({"tree", "img", "-p", "-f", c.offset}, dir.path(), c.limit);
    EXPECT_EQ(r.status, 1) << r.out;
    // The image is to blame, not the files being copied into it.
    Strings errors;
    std::copy_if(r.lines.begin(), r.lines.end(), std::back_inserter(errors),
                 [](const std::string& line) { return line.rfind("; error:", 0) == 0; });
    EXPECT_EQ(errors, Strings{"; error: cannot write image [img]"}) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "; Done");
    EXPECT_EQ(ReadFile(dir / "img"), OlderImage());
    EXPECT_EQ(TemporaryFiles(dir.path()), std::vector<std::string>{});
    // Without the limit the same tree packs.
    EXPECT_EQ(RunTool({"tree", "img", "-p", "-f", c.offset}, dir.path()).status, 0);
  }
}

TEST(ResourceTest, UnpackStoppedByTheFileSizeLimitReportsEachFile) {
  ScratchDir dir;
  WriteFile(dir / "worked.img", WorkedImage());
  MakeDirs(dir / "tree");
  WriteFile(dir / "tree/big.bin", std::string(300000, 'u'));
  WriteFile(dir / "tree/small.txt", "ok");
  ASSERT_EQ(RunTool({"tree", "big.img", "-p"}, dir.path()).status, 0);

  struct Case {
    const char* what;
    std::string image;
    uint64_t limit;
    std::vector<std::string> failed;  // files the limit stops
    std::vector<std::string> whole;   // files that still come out whole
  } cases[] = {
      {"small files", "worked.img", 3, {"a.txt", "bb.bin"}, {"d1/x"}},
      {"a large file", "big.img", 100000, {"big.bin"}, {"small.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ToolResult r = RunTool({"out-" + c.image, c.image}, dir.path(), c.limit);
    EXPECT_EQ(r.status, 1) << r.out;
    for (const std::string& name : c.failed)
      EXPECT_TRUE(Has(r, "; error: cannot write file [out-" + c.image + "/" + name + "]")) << r.out;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "; Done");
    for (const std::string& name : c.whole) EXPECT_TRUE(Exists(dir / ("out-" + c.image + "/" + name)));
  }
  EXPECT_EQ(ReadFile(dir / "out-big.img/small.txt"), "ok");
}

}  // namespace
