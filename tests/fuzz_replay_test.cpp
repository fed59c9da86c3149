// Replays the committed fuzz inputs (seed corpus and the inputs of every
// fault the fuzzers found) through the same checks as the fuzz targets, in
// the ordinary and the sanitizer builds. Also shows that those checks fail
// when the reader leaves something behind where it must not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "../fuzz/harness.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Every file in the named corpus and regression directories.
std::vector<std::string> Inputs(const std::string& target) {
  std::vector<std::string> paths;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(RIVLET_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

std::string Check(const TUnpackBox& box, const std::string& input) {
  return CheckUnpackInput(box, reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

class FuzzReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeUnpackBox(&box_)); }
  void TearDown() override { RemoveUnpackBox(box_); }
  TUnpackBox box_;
};

// The round trip check runs the unpack checks first, so this replays the
// inputs of both targets through all of them.
TEST_F(FuzzReplayTest, UnpackInputsPassEveryCheckAndRoundTrip) {
  std::vector<std::string> inputs = Inputs("unpack");
  ASSERT_GE(inputs.size(), 10u);
  for (const std::string& path : Inputs("roundtrip")) inputs.push_back(path);
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    const std::string input = ReadFile(path);
    EXPECT_EQ(CheckRoundTripInput(box_, reinterpret_cast<const uint8_t*>(input.data()), input.size()), "");
  }
}

TEST_F(FuzzReplayTest, ScanInputsPassEveryCheck) {
  const std::vector<std::string> inputs = Inputs("scan");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    const std::string input = ReadFile(path);
    EXPECT_EQ(CheckScanInput(box_, reinterpret_cast<const uint8_t*>(input.data()), input.size()), "");
  }
}

TEST_F(FuzzReplayTest, NumberInputsPassEveryCheck) {
  const std::vector<std::string> inputs = Inputs("number");
  ASSERT_FALSE(inputs.empty());
  for (const std::string& path : inputs) {
    SCOPED_TRACE(path);
    const std::string input = ReadFile(path);
    EXPECT_EQ(CheckOptionNumberInput(reinterpret_cast<const uint8_t*>(input.data()), input.size()), "");
  }
}

// The path checks see the reader's creations only through the wrapped
// open and mkdir: the worked image makes out/, d1, e, d22 and three files.
TEST_F(FuzzReplayTest, TheWatchSeesEveryCreation) {
  const uint64_t before = WatchedCreations();
  EXPECT_EQ(Check(box_, std::string(1, '\0') + WorkedImage()), "");
  EXPECT_EQ(WatchedCreations() - before, 7u);
  EXPECT_EQ(ReadFile(box_.out + "/d1/x"), "");
  EXPECT_EQ(ReadFile(box_.out + "/a.txt"), "hello");
}

// Each plant stands for a fault of the reader after a clean run of the
// worked image; the checks must name it.
TEST_F(FuzzReplayTest, LeftoverChecksCatchEveryPlant) {
  const std::string image = WorkedImage();
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.data());
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string expected;
  } cases[] = {
      {"a link in the tree", [&] { symlink("/", (box_.out + "/d22/link").c_str()); },
       "neither a directory nor a plain file: [" + box_.out + "/d22/link]"},
      {"a file beside the target", [&] { WriteFile(box_.box + "/a.txt", "hello"); },
       "found outside the target: [" + box_.box + "/a.txt]"},
      {"a directory beside the box", [&] { MakeDirs(box_.root + "/d1"); },
       "found outside the target: [" + box_.root + "/d1]"},
      {"the image overwritten", [&] { WriteFile(box_.image, image.substr(0, 200)); },
       "the image was changed"},
      {"more bytes than the image",
       [&] { WriteFile(box_.out + "/d1/x", std::string(image.size() - 8, 'x')); },
       "files hold more bytes than the image"},
      {"more entries than the image has bytes",
       [&] {
         for (size_t i = 0; i < image.size(); ++i) MakeDirs(box_.out + "/d22/" + std::to_string(i));
       },
       "more files and directories than the image has bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Check(box_, std::string(1, '\0') + image), "");
    c.plant();
    EXPECT_EQ(CheckLeftovers(box_, bytes, image.size()), c.expected);
  }
}

TEST(InsideTargetTest, OnlyPlainPathsBelowTheTarget) {
  struct Case {
    const char* path;
    bool mayBeTarget;
    bool inside;
  } cases[] = {
      {"/b/out/a", false, true},       {"/b/out/d/e/x", false, true},
      {"/b/out/d/", true, true},       {"/b/out/", true, true},
      {"/b/out", true, true},          {"/b/out/", false, false},
      {"/b/out/..", true, false},      {"/b/out/d/../../x", false, false},
      {"/b/out/./x", false, false},    {"/b/out//x", false, false},
      {"/b/outer/x", false, false},    {"/b/img.bin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(InsideTarget("/b/out/", c.path, c.mayBeTarget), c.inside);
  }
}

}  // namespace
