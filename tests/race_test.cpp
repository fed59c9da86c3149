// Another user at work in the target while a run goes on, and a run that
// shares its files with others: a directory swapped for a link between its
// making and its opening, a hard link planted and removed again, files in
// a directory others may write to, signals, the permissions and owner of
// a replaced file, long names, two runs into one dump, and the open
// directories' budget.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>

#include "ApiFunc/ApiFunc.h"
#include "pack/pack.h"
#include "platform/dir_stack.h"
#include "platform/platform.h"
#include "test_util.h"
#include "unpack/unpack.h"

namespace {

using Strings = std::vector<std::string>;
constexpr uid_t kNobody = 65534;

struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

Strings WithDone(Strings lines) {
  lines.push_back("; Done");
  return lines;
}

// The watches of the platform layer, as functions the test sets.
std::function<void(const std::string& name)> g_onCreate;
std::function<void(TStep step, const std::string& name)> g_onStep;

void CallOnCreate(TDirHandle, const std::string& name, bool) {
  if (g_onCreate) g_onCreate(name);
}

void CallOnStep(TStep step, TDirHandle, const std::string& name) {
  if (g_onStep) g_onStep(step, name);
}

class RaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WatchCreations(CallOnCreate);
    WatchSteps(CallOnStep);
  }
  void TearDown() override {
    WatchCreations(nullptr);
    WatchSteps(nullptr);
    g_onCreate = nullptr;
    g_onStep = nullptr;
  }

  // Unpacks `image` into out_ in this process, so the watches see it; with
  // "-o", as these cases are about what replacing a file may touch.
  Strings Unpack(const std::string& image) {
    return UnpackInProcess(image, dir_ / "img.bin", out_, &errors_, true);
  }

  ScratchDir dir_;
  ScratchDir outside_;
  std::string out_ = dir_ / "out";
  bool errors_ = false;
};

TEST_F(RaceTest, DirectorySwappedForALinkRightAfterItWasMadeReceivesNothing) {
  // Between the making of d1 and its opening, another user moves it away
  // and puts a link to a directory outside in its place.
  g_onStep = [&](TStep step, const std::string& name) {
    if (step != TStep::kDirectoryMade || name != "d1") return;
    ASSERT_EQ(rename((out_ + "/d1").c_str(), (out_ + "/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside_.path().c_str(), (out_ + "/d1").c_str()), 0);
  };
  const Strings lines = Unpack(WorkedImage());
  // Everything as usual, but d1 is reported and nothing goes below it.
  Strings expected = WorkedUnpackLines("out", 0);
  const auto d1 = std::find(expected.begin(), expected.end(), "; Extracting [d1/] on [0xE0] length [0x1C]");
  ASSERT_NE(d1, expected.end());
  expected.insert(d1, "; error: cannot create directory [" + out_ + "/d1]");
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(errors_);
  EXPECT_EQ(ListTree(outside_.path()), Strings{});
  EXPECT_EQ(ListTree(out_ + "/moved"), Strings{});
  EXPECT_TRUE(S_ISLNK(StatOf(out_ + "/d1").st_mode));
}

TEST_F(RaceTest, TargetSwappedRightAfterItWasMadeReceivesNothing) {
  // The run makes out itself; between its making and its opening another
  // user moves it away and plants a link to a directory of the victim's,
  // or a directory of the victim's own.
  struct Case {
    const char* what;
    bool link;
  } cases[] = {{"a link", true}, {"another directory", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(out_);
    RemoveTree(dir_ / "moved");
    RemoveTree(dir_ / "planted");
    MakeDirs(dir_ / "planted");
    bool swapped = false;
    g_onStep = [&](TStep step, const std::string& name) {
      if (step != TStep::kDirectoryMade || name != "out") return;
      swapped = true;
      ASSERT_EQ(rename(out_.c_str(), (dir_ / "moved").c_str()), 0);
      if (c.link) {
        ASSERT_EQ(symlink(outside_.path().c_str(), out_.c_str()), 0);
      } else {
        ASSERT_EQ(rename((dir_ / "planted").c_str(), out_.c_str()), 0);
      }
    };
    const Strings lines = Unpack(WorkedImage());
    EXPECT_TRUE(swapped);
    EXPECT_EQ(lines, Concat(kWorkedLayout, {"; error: cannot create directory [" + out_ + "/]"}));
    EXPECT_TRUE(errors_);
    EXPECT_EQ(ListTree(outside_.path()), Strings{});
    EXPECT_EQ(ListTree(out_), Strings{});
    EXPECT_EQ(ListTree(dir_ / "moved"), Strings{});
  }
  // A target that is there already may be reached through a link.
  g_onStep = nullptr;
  RemoveTree(out_);
  ASSERT_EQ(symlink(outside_.path().c_str(), out_.c_str()), 0);
  EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
  EXPECT_EQ(ReadFile(outside_ / "a.txt"), "hello");
}

TEST_F(RaceTest, HardLinkPlantedAndRemovedInASharedDirectoryLeavesTheVictimAlone) {
  WriteFile(outside_ / "victim", "keep");
  MakeDirs(out_);
  ASSERT_EQ(chmod(out_.c_str(), 0775), 0);
  WriteFile(out_ + "/a.txt", "earlier");
  // Right before a.txt is written, another user puts a second name of the
  // victim there; and should the run open it, takes that name away again
  // before the run can count the victim's names.
  g_onCreate = [&](const std::string& name) {
    if (name != "a.txt") return;
    ASSERT_EQ(unlink((out_ + "/a.txt").c_str()), 0);
    ASSERT_TRUE(MakeHardLink(outside_ / "victim", out_ + "/a.txt"));
  };
  bool opened = false;
  g_onStep = [&](TStep step, const std::string& name) {
    if (step != TStep::kExistingOpened || name != "a.txt") return;
    opened = true;
    ASSERT_EQ(unlink((out_ + "/a.txt").c_str()), 0);
  };
  EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
  EXPECT_FALSE(errors_);
  EXPECT_FALSE(opened);  // nothing in a shared directory is opened to be rewritten
  EXPECT_EQ(ReadFile(outside_ / "victim"), "keep");
  EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");
  EXPECT_NE(StatOf(out_ + "/a.txt").st_ino, StatOf(outside_ / "victim").st_ino);
  EXPECT_EQ(TemporaryFiles(out_), Strings{});
}

TEST_F(RaceTest, InterruptionWhileAFileIsReplacedLeavesNothingBeside) {
  // An unpack over an earlier copy in a shared directory makes each new
  // file under a hidden name and renames it over the old one. A signal
  // that lands in between removes it, and the old file stays.
  const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    RemoveTree(out_);
    MakeDirs(out_);
    ASSERT_EQ(chmod(out_.c_str(), 0775), 0);
    WriteFile(out_ + "/a.txt", "earlier");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit noCore = {0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      g_onStep = [&](TStep step, const std::string& name) {
        if (step == TStep::kReplacementMade && name.starts_with(".a.txt.rivlet-")) raise(sig);
      };
      Unpack(WorkedImage());
      _exit(0);  // not interrupted: the parent sees status 0
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(TemporaryFiles(out_), Strings{});
    EXPECT_EQ(ReadFile(out_ + "/a.txt"), "earlier");
  }
}

TEST_F(RaceTest, FileIsRewrittenInPlaceOnlyInAPrivateDirectory) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    mode_t dirMode;
    bool inPlace;
  } cases[] = {
      {"private", 0755, true},
      {"group-writable", 0775, false},
      {"writable by all, sticky", 01777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(out_);
    MakeDirs(out_);
    ASSERT_EQ(chmod(out_.c_str(), c.dirMode), 0);
    WriteFile(out_ + "/a.txt", "earlier, and longer");
    ASSERT_EQ(chmod((out_ + "/a.txt").c_str(), 0640), 0);
    // As root, a file of another user's: replaced, it stays theirs.
    if (root) {
      ASSERT_EQ(chown((out_ + "/a.txt").c_str(), kNobody, kNobody), 0);
    }
    const struct stat before = StatOf(out_ + "/a.txt");
    EXPECT_EQ(Unpack(WorkedImage()), WorkedUnpackLines("out", 0));
    EXPECT_FALSE(errors_);
    const struct stat after = StatOf(out_ + "/a.txt");
    EXPECT_EQ(ReadFile(out_ + "/a.txt"), "hello");
    EXPECT_EQ(after.st_ino == before.st_ino, c.inPlace);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_nlink, 1u);
    EXPECT_EQ(TemporaryFiles(out_), Strings{});
  }
}

TEST(RaceEndToEndTest, IgnoredSignalsStayIgnoredAndQuitCleansUp) {
  ScratchDir dir;
  MakeDirs(dir / "root");
  // Enough long names that the lines fill the output part-way through.
  for (int i = 0; i < 400; ++i) WriteFile(dir / ("root/" + std::to_string(1000 + i) + std::string(240, 'n')), "c");
  const std::string old = OlderImage();
  struct rlimit noCore = {0, 0}, core;
  getrlimit(RLIMIT_CORE, &core);
  setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would leave a core file
  struct Case {
    const char* what;
    int ignored;  // ignored when the run starts (0: none), as nohup or a background job does
    int sent;
  } cases[] = {
      {"nohup: SIGHUP ignored", SIGHUP, SIGHUP},
      {"background job: SIGINT ignored", SIGINT, SIGINT},
      {"SIGQUIT", 0, SIGQUIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "img", old);
    // Set here, inherited by the run.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    if (c.ignored != 0) sigaction(c.ignored, &ignore, &previous);
    ToolResult r = RunToolStalled({"root", "img", "-p"}, dir.path(), [&](int pid) {
      EXPECT_EQ(TemporaryFiles(dir.path()).size(), 1u);  // caught part-way
      kill(pid, c.sent);
    });
    if (c.ignored != 0) sigaction(c.ignored, &previous, nullptr);
    if (c.ignored != 0) {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.lines.back(), "; Done");
      EXPECT_NE(ReadFile(dir / "img"), old);
    } else {
      EXPECT_EQ(r.signal, c.sent);
      EXPECT_EQ(ReadFile(dir / "img"), old);
    }
    EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  }
  setrlimit(RLIMIT_CORE, &core);
}

TEST(RaceEndToEndTest, ReplacedImageKeepsPermissionsAndOwner) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool needsRoot;
    bool intoDump;
    mode_t mode;
    uid_t owner;       // of the old file (as root)
    bool unprivileged; // the run as the user nobody (as root)
    mode_t modeAfter;
    uid_t ownerAfter;
  } cases[] = {
      {"a private image stays private", false, false, 0600, 0, false, 0600, 0},
      {"a private dump stays private", false, true, 0600, 0, false, 0600, 0},
      {"root keeps another user's setuid dump theirs", true, true, 06755, kNobody, false, 06755, kNobody},
      {"root keeps another user's image theirs", true, false, 0640, kNobody, false, 0640, kNobody},
      {"setuid and setgid dropped when the owner changes", true, false, 06755, 0, true, 0755, kNobody},
      {"the same for a dump", true, true, 06755, 0, true, 0755, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // below, as a skip
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // the user nobody replaces files here too
    MakeWorkedTree(dir / "root");
    const std::string target = c.intoDump ? "dump.bin" : "img";
    // Erased flash to pack into, or an earlier image to replace.
    WriteFile(dir / target, c.intoDump ? std::string(4096, '\xFF') : OlderImage());
    if (root) {
      ASSERT_EQ(chown((dir / target).c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(chmod((dir / target).c_str(), c.mode), 0);
    Strings args = {"root", target, "-p"};
    if (c.intoDump) args.insert(args.end(), {"-i", "-f", "0", "-s", "4096"});
    ToolResult r = RunTool(args, dir.path(), 0, c.unprivileged);
    EXPECT_EQ(r.lines, WithDone(WorkedPackLines("root")));
    EXPECT_EQ(r.status, 0);
    const struct stat st = StatOf(dir / target);
    EXPECT_EQ(st.st_mode & 07777, c.modeAfter);
    if (root) {
      EXPECT_EQ(st.st_uid, c.ownerAfter);
      EXPECT_EQ(st.st_gid, c.ownerAfter);
    }
    EXPECT_EQ(ReadFile(dir / target).substr(0, WorkedImage().size()), WorkedImage());
  }
  // A new image gets the usual permissions of a new file.
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  const mode_t mask = umask(022);
  EXPECT_EQ(RunTool({"root", "img", "-p"}, dir.path()).status, 0);
  umask(mask);
  EXPECT_EQ(StatOf(dir / "img").st_mode & 07777, 0644u);
  if (!root) GTEST_SKIP() << "the cases of another owner need root";
}

TEST(RaceEndToEndTest, ImageNameUpToTheHostLimitPacks) {
  // 250 bytes: "." + the name + ".rivlet-" + 8 would be 267. The cut,
  // after 238 bytes, falls inside a character, which goes whole.
  const std::string name = std::string(237, 'i') + "\xD0\x99" + std::string(11, 'i');
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  ASSERT_EQ(name.size(), 250u);
  ToolResult r = RunTool({"root", name, "-p"}, dir.path());
  EXPECT_EQ(r.lines, WithDone(WorkedPackLines("root")));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / name), WorkedImage());
  // Over an older image of that name, and a file of that name unpacked
  // over an older one in a shared directory: both through a temporary name.
  WriteFile(dir / ("root/" + name), "file with a long name");
  r = RunTool({"root", name, "-p"}, dir.path());
  EXPECT_EQ(r.status, 0);
  MakeDirs(dir / "out");
  ASSERT_EQ(chmod((dir / "out").c_str(), 0775), 0);
  WriteFile(dir / ("out/" + name), "older");
  r = RunTool({"out", name, "-o"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / ("out/" + name)), "file with a long name");
  EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  // The temporary name, seen from inside: the character is not split.
  std::string temp;
  g_onCreate = [&](const std::string& path) { temp = path.substr(path.rfind('/') + 1); };
  WatchCreations(CallOnCreate);
  EXPECT_TRUE(Capture([&](TReport& r) { return PackImage(r, dir / name, dir / "root/", 0, 0); }).ok);
  WatchCreations(nullptr);
  g_onCreate = nullptr;
  EXPECT_EQ(temp.substr(0, 246), "." + std::string(237, 'i') + ".rivlet-");
  EXPECT_EQ(temp.size(), 254u);
}

TEST(RaceEndToEndTest, SecondRunIntoALockedDumpIsRefused) {
  ScratchDir dir;
  MakeWorkedTree(dir / "root");
  const std::string dump(4096, '\xFF');
  WriteFile(dir / "dump.bin", dump);
  const Strings args = {"root", "dump.bin", "-p", "-i", "-f", "0", "-s", "4096"};
  // Another run holds the dump: this process, for as long as it likes.
  const int held = open((dir / "dump.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  ToolResult r = RunTool(args, dir.path());
  EXPECT_EQ(r.lines, WithDone({"; error: image in use [dump.bin]"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir / "dump.bin"), dump);
  EXPECT_EQ(TemporaryFiles(dir.path()), Strings{});
  close(held);
  r = RunTool(args, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir / "dump.bin").substr(0, WorkedImage().size()), WorkedImage());
}

// A chain a/b/c below `root` walked with one handle held: every level
// but the innermost is closed and must be found again on the way up.
class DirStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(dir_ / "root/a/b/c");
    ASSERT_TRUE(OpenDirStack(&stack_, dir_ / "root", false, 1));
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(PushDir(&stack_, name));
    // Only the root and c are open now; b and a are known by identity.
    ASSERT_EQ(stack_.firstHeld, 3u);
  }
  void TearDown() override { CloseDirStack(&stack_); }

  std::string Where() {
    std::string path;
    EXPECT_TRUE(DirectoryPathOf(TopDir(stack_), &path));
    return path;
  }

  ScratchDir dir_;
  TDirStack stack_;
};

TEST_F(DirStackTest, ClosedLevelsAreFoundAgainFromTheRoot) {
  // c moved away: its ".." is no longer b, so b is found by name from the
  // root, each level checked by identity.
  ASSERT_EQ(rename((dir_ / "root/a/b/c").c_str(), (dir_ / "root/c").c_str()), 0);
  EXPECT_TRUE(PopDir(&stack_));
  EXPECT_EQ(Where(), dir_ / "root/a/b");
  EXPECT_TRUE(PopDir(&stack_));
  EXPECT_EQ(Where(), dir_ / "root/a");
  EXPECT_TRUE(PopDir(&stack_));
  EXPECT_EQ(Where(), dir_ / "root");
}

TEST_F(DirStackTest, ALevelReplacedMeanwhileIsAbsentFromThen) {
  // c moved away and a replaced by another directory of that name: b can
  // be found neither through c nor from the root.
  ASSERT_EQ(rename((dir_ / "root/a/b/c").c_str(), (dir_ / "root/c").c_str()), 0);
  ASSERT_EQ(rename((dir_ / "root/a").c_str(), (dir_ / "root/old-a").c_str()), 0);
  MakeDirs(dir_ / "root/a/b");
  EXPECT_FALSE(PopDir(&stack_));
  EXPECT_EQ(TopDir(stack_), kNoDir);
  EXPECT_FALSE(stack_.levels.back().present);
  // Nothing is created in the replacement.
  EXPECT_EQ(ListTree(dir_ / "root/a"), Strings{"b/"});
}

}  // namespace
