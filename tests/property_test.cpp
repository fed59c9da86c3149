// Round trips of random trees: each fixed seed grows a tree, which must
// pack and unpack back to the same names and contents, pack to the same
// bytes every time, and pack again from its unpacked copy to those bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "pack/pack.h"
#include "test_util.h"
#include "unpack/examine.h"
#include "unpack/unpack.h"

namespace {

// A small generator with the same sequence on every host.
struct TRandom {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// Letters of the names: ASCII, Cyrillic (with Ё) and accented Latin.
// Each has its other case in the same pool at the same index.
struct TAlphabet {
  std::u32string lower, upper;
};

const TAlphabet kAlphabets[] = {
    {U"abcdefghijklmnopqrstuvwxyz", U"ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
    {U"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", U"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"},
    {U"àáâãäåæçèéêëìíîïñòóôõöøùúûüýþāőœž", U"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÑÒÓÔÕÖØÙÚÛÜÝÞĀŐŒŽ"},
};
const std::u32string kOthers = U"0123456789 _-()+~,;";

std::string Utf8(const std::u32string& text) {
  std::u16string units;
  for (char32_t c : text) {
    if (c >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(c);
    }
  }
  return Utf16ToUtf8(units);
}

// What the trees of all seeds held, to show the generator covers each
// kind of name and file it is meant to.
struct TCoverage {
  int filesByLengthMod4[4] = {};
  int emptyFiles = 0;
  int largeFiles = 0;  // past the size the writer buffers
  int emptyDirs = 0;
  int deepestLevel = 0;
  int caseTwins = 0;
  int names[3] = {};   // names using each alphabet
};

#ifdef _WIN32
// Names that differ only in case are one name to Windows.
constexpr bool kCaseMatters = false;
#else
constexpr bool kCaseMatters = true;
#endif

struct TGrower {
  TRandom rng;
  TCoverage* coverage;

  std::u32string Name() {
    std::u32string name;
    const uint32_t length = 1 + rng.Below(12);
    for (uint32_t i = 0; i < length; ++i) {
      if (rng.Below(6) == 0) {
        name += kOthers[rng.Below(static_cast<uint32_t>(kOthers.size()))];
        continue;
      }
      const TAlphabet& a = kAlphabets[rng.Below(3)];
      const uint32_t k = rng.Below(static_cast<uint32_t>(a.lower.size()));
      name += rng.Below(2) == 0 ? a.lower[k] : a.upper[k];
    }
    if (name.back() == U' ') name.back() = U'x';  // keep names easy to read in traces
    return name;
  }

  // Every letter of the name in upper case.
  static std::u32string Upper(const std::u32string& name) {
    std::u32string upper = name;
    for (char32_t& c : upper) {
      for (const TAlphabet& a : kAlphabets) {
        if (size_t k = a.lower.find(c); k != std::u32string::npos) c = a.upper[k];
      }
    }
    return upper;
  }

  // The same name with the case of every letter switched.
  static std::u32string Twin(const std::u32string& name) {
    std::u32string twin = name;
    for (char32_t& c : twin) {
      for (const TAlphabet& a : kAlphabets) {
        if (size_t k = a.lower.find(c); k != std::u32string::npos) {
          c = a.upper[k];
        } else if (size_t u = a.upper.find(c); u != std::u32string::npos) {
          c = a.lower[u];
        }
      }
    }
    return twin;
  }

  void Count(const std::u32string& name) {
    for (int i = 0; i < 3; ++i) {
      const TAlphabet& a = kAlphabets[i];
      for (char32_t c : name) {
        if (a.lower.find(c) != std::u32string::npos || a.upper.find(c) != std::u32string::npos) {
          ++coverage->names[i];
          break;
        }
      }
    }
  }

  std::string Contents() {
    uint32_t length;
    const uint32_t pick = rng.Below(40);
    if (pick < 4) {
      length = 0;
    } else if (pick == 4) {
      length = 64 * 1024 + 1 + rng.Below(9000);
    } else {
      length = 1 + rng.Below(pick < 30 ? 40 : 5000);
    }
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng.Next());
    ++coverage->filesByLengthMod4[length % 4];
    coverage->emptyFiles += length == 0;
    coverage->largeFiles += length > 64 * 1024;
    return bytes;
  }

  void Grow(const std::string& dir, int level) {
    coverage->deepestLevel = std::max(coverage->deepestLevel, level);
    std::vector<std::u32string> used;
    const uint32_t count = rng.Below(level == 0 ? 9 : 6);
    if (count == 0) ++coverage->emptyDirs;
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<std::u32string> names = {Name()};
      if (rng.Below(4) == 0 && Twin(names[0]) != names[0] && kCaseMatters) names.push_back(Twin(names[0]));
      const bool isDir = level < 4 && rng.Below(3) == 0;
      for (const std::u32string& name : names) {
        const std::u32string key = kCaseMatters ? name : Upper(name);
        if (std::find(used.begin(), used.end(), key) != used.end()) continue;
        used.push_back(key);
        coverage->caseTwins += name != names[0];
        Count(name);
        const std::string path = dir + "/" + Utf8(name);
        if (isDir) {
          MakeDirs(path);
          Grow(path, level + 1);
        } else {
          WriteFile(path, Contents());
        }
      }
    }
  }
};

struct TRun {
  bool ok;
  bool errors;
  std::string lines;
};

// Runs `step` with its lines captured.
template <typename Step>
TRun Captured(Step step) {
  TCaptured captured = Capture(step);
  return {captured.ok, captured.errors, std::move(captured.lines)};
}

TRun Pack(const std::string& image, const std::string& dir, uint32_t offset) {
  return Captured([&](TReport& r) { return PackImage(r, image, dir + kPathSeparator, offset); });
}

TRun Unpack(const std::string& image, const std::string& dir, uint32_t offset) {
  return Captured([&](TReport& r) { return UnpackImage(r, image, dir + kPathSeparator, offset); });
}

// Counts the lines that start with `prefix` and hold `part`.
size_t CountLines(const std::string& lines, const std::string& prefix, const std::string& part = "") {
  size_t n = 0;
  for (const std::string& line : Lines(lines))
    n += line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos;
  return n;
}

TEST(PropertyTest, RandomTreesRoundTripAndPackTheSameEveryTime) {
  TCoverage coverage;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ScratchDir scratch;
    const std::string src = scratch / "src";
    MakeDirs(src);
    const int twinsBefore = coverage.caseTwins;
    TGrower{{seed}, &coverage}.Grow(src, 0);
    const size_t twins = static_cast<size_t>(coverage.caseTwins - twinsBefore);
    const uint32_t offset = seed % 3 == 0 ? 0 : static_cast<uint32_t>(seed * 1000 + 4 * seed + 1);

    TRun first = Pack(scratch / "first.img", src, offset);
    ASSERT_TRUE(first.ok && !first.errors) << first.lines;
    TRun second = Pack(scratch / "second.img", src, offset);
    ASSERT_TRUE(second.ok && !second.errors) << second.lines;
    const std::string image = ReadFile(scratch / "first.img");
    EXPECT_EQ(ReadFile(scratch / "second.img"), image);

    // Sound, and warned about only for names that differ only in case,
    // which the phone's file system does not tell apart.
    TRun checked = Captured([&](TReport& r) { return CheckImage(r, scratch / "first.img", offset, 0); });
    EXPECT_TRUE(checked.ok && !checked.errors) << checked.lines;
    EXPECT_EQ(CountLines(checked.lines, "; warning: "), twins) << checked.lines;
    EXPECT_EQ(CountLines(checked.lines, "; warning: [", "] differs only in case from another name on ["), twins)
        << checked.lines;
    EXPECT_EQ(Lines(checked.lines).size(), 5 + twins) << checked.lines;

    TRun unpacked = Unpack(scratch / "first.img", scratch / "out", offset);
    ASSERT_TRUE(unpacked.ok && !unpacked.errors) << unpacked.lines;
    EXPECT_EQ(SnapshotTree(scratch / "out"), SnapshotTree(src));

    TRun again = Pack(scratch / "again.img", scratch / "out", offset);
    ASSERT_TRUE(again.ok && !again.errors) << again.lines;
    EXPECT_EQ(ReadFile(scratch / "again.img"), image);
  }
  for (int mod = 0; mod < 4; ++mod) EXPECT_GT(coverage.filesByLengthMod4[mod], 0) << mod;
  EXPECT_GT(coverage.emptyFiles, 0);
  EXPECT_GT(coverage.largeFiles, 0);
  EXPECT_GT(coverage.emptyDirs, 0);
  EXPECT_GE(coverage.deepestLevel, 3);
  if (kCaseMatters) {
    EXPECT_GT(coverage.caseTwins, 0);
  }
  for (int alphabet = 0; alphabet < 3; ++alphabet) EXPECT_GT(coverage.names[alphabet], 0) << alphabet;
}

}  // namespace
