// A pack either puts the whole new image in place or changes nothing:
// every create, write, sync, close and rename the run makes is made to fail in
// turn, on every system, and each time the old image or dump must be left
// byte for byte, with nothing beside it and an error line printed.
#include <gtest/gtest.h>

#include "ApiFunc/ApiFunc.h"
#include "pack/pack.h"
#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

struct Outcome {
  bool ok;
  Strings lines;
};

Outcome Pack(bool intoDump, const std::string& src, const std::string& target) {
  const TCaptured run = Capture([&](TReport& r) {
    return intoDump ? PackIntoDump(r, target, src + kPathSeparator, 1000, 2000) : PackImage(r, target, src + kPathSeparator, 0);
  });
  return {run.ok, Lines(run.lines)};
}

TEST(CommitTest, EveryFailurePointLeavesTheOldFile) {
  const std::string dump = std::string(1000, 'F') + std::string(1000, '\xFF') + std::string(500, 'S');
  std::string packedDump = dump;
  packedDump.replace(1000, WorkedImage().size(), WorkedImage());
  struct Target {
    bool intoDump;
    std::string before, after;
  } targets[] = {{false, OlderImage(), WorkedImage()}, {true, dump, packedDump}};
  const TFault ops[] = {TFault::kCreate, TFault::kWrite, TFault::kClose, TFault::kRename, TFault::kSync};
  for (const Target& t : targets) {
    for (TFault op : ops) {
      SCOPED_TRACE(::testing::Message() << (t.intoDump ? "into a dump" : "an image") << ", operation "
                                        << static_cast<int>(op));
      int failures = 0;
      for (int n = 1; n < 1000; ++n) {
        ScratchDir dir;
        MakeWorkedTree(dir / "root");
        WriteFile(dir / "target", t.before);
        FailNth(op, n);
        const Outcome r = Pack(t.intoDump, dir / "root", dir / "target");
        const bool failed = FailNth(op, 0);
        EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
        if (r.ok) {
          // The call was past the last one of the run, or did not matter
          // (closing a file that was only read).
          EXPECT_TRUE(ReadFile(dir / "target") == t.after);
          if (!failed) break;
          continue;
        }
        ++failures;
        EXPECT_TRUE(ReadFile(dir / "target") == t.before) << "failure point " << n;
        ASSERT_FALSE(r.lines.empty());
        EXPECT_TRUE(r.lines.back().starts_with("; error: ")) << r.lines.back();
      }
      EXPECT_GE(failures, 1);  // every kind of call is one the run relies on somewhere
    }
  }
}

}  // namespace
