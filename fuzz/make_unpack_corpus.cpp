// Writes the seed corpus of the unpack target: valid images and damaged
// ones, each behind the byte that picks its start offset.
//   make_unpack_corpus OUT_DIR SAMPLE_TREE
#include <cstdio>
#include <string>

#include "ApiFunc/ApiFunc.h"
#include "pack/pack.h"
#include "test_util.h"

namespace {

// Each seed is the offset byte, then that many 0x5A filler bytes, then the image. The harness
// takes the first byte modulo 64 and the rest as the file, so it finds the image exactly at the
// offset; offsets above 63 would not survive that.
void Seed(const std::string& dir, const std::string& name, uint8_t offset, const std::string& image) {
  WriteFile(dir + "/" + name, std::string(1, static_cast<char>(offset)) +
                                  std::string(offset, '\x5A') + image);
}

// A chain of `depth` directories named "a", each section holding the next.
std::string DeepImage(uint32_t depth) {
  // There are depth+1 records of 28 bytes, the last cut to 12. For depth 40 that is 1132 bytes,
  // and the whole image is 128 + 44 + 1132 = 1304.
  const uint32_t dirArea = 28 * depth + 12;
  std::string img(128 + 44 + dirArea, '\0');
  img.replace(0, 10, "ROLF_image");
  Put32(img, 128 + 8, 44);
  Put32(img, 128 + 12, dirArea);
  Put32(img, 128 + 16, 44 + dirArea);
  // Record i sits at 128 + 44 + 28*i. Every record but the last points at the next (44 + 28*(i+1))
  // and ends with the name "a", so the chain nests depth levels deep.
  for (uint32_t i = 0; i <= depth; ++i) {
    size_t s = 128 + 44 + 28 * i;
    Put16(img, s, i < depth ? 28 : 12);
    Put16(img, s + 2, 0x0CFF);
    if (i == depth) break;
    Put16(img, s + 12, 16);
    Put16(img, s + 14, 0x100E);
    Put32(img, s + 16, 28);
    Put32(img, s + 20, 44 + 28 * (i + 1));
    img[s + 25] = 1;
    Put16(img, s + 26, u'a');
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_unpack_corpus OUT_DIR SAMPLE_TREE\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string worked = WorkedImage();
  Seed(dir, "worked", 0, worked);
  Seed(dir, "worked-at-16", 16, worked);

  // These 184 = 128 + 44 + 12 bytes are byte for byte what DeepImage(0) builds: only the 12-byte
  // closing record.
  std::string empty(184, '\0');
  empty.replace(0, 10, "ROLF_image");
  Put32(empty, 128 + 8, 44);
  Put32(empty, 128 + 12, 12);
  Put32(empty, 128 + 16, 56);
  Put16(empty, 128 + 44, 12);
  Put16(empty, 128 + 46, 0x0CFF);
  Seed(dir, "empty", 0, empty);

  struct Damage {
    const char* name;
    size_t bodyPos;
    uint32_t value;
    int bytes;
  } damages[] = {
      {"file-entry-wrong-kind", 0xC8 + 2, 0x100E, 2},
      {"section-without-id", 0x88 + 2, 0x0CFE, 2},
      {"directory-size-11", 0x38 + 4, 11, 2},
      {"list-past-the-end", 0x60 + 8, 0x1000, 4},
      {"loop-to-root", 0x4C + 8, 0x2C, 4},
      {"file-named-dotdot", 0x94 + 14, 0x2E002E, 4},
      {"directory-named-dotdot", 0x38 + 14, 0x2E002E, 4},
      {"file-data-far-away", 0xAC + 8, 0xFFFFFF00, 4},
  };
  // bodyPos counts from the end of the 128-byte prefix. `bytes` picks a 16- or 32-bit write over
  // one field of a copy of the worked image.
  for (const Damage& d : damages) {
    std::string img = worked;
    if (d.bytes == 2) {
      Put16(img, 128 + d.bodyPos, static_cast<uint16_t>(d.value));
    } else {
      Put32(img, 128 + d.bodyPos, d.value);
    }
    Seed(dir, d.name, 0, img);
  }
  Seed(dir, "truncated", 0, worked.substr(0, 354));
  Seed(dir, "deep", 0, DeepImage(40));

  ScratchDir scratch;
  // The trailing "/" passes argv[2] as a directory, as the harness passes its targets. A failed
  // pack prints its captured lines and exits with 1.
  const TCaptured run = Capture([&](TReport& r) { return PackImage(r, scratch / "sample.img", std::string(argv[2]) + "/", 0); });
  const bool packed = run.ok;
  const std::string& lines = run.lines;
  if (!packed) {
    std::fprintf(stderr, "cannot pack %s\n%s", argv[2], lines.c_str());
    return 1;
  }
  Seed(dir, "sample", 0, ReadFile(scratch / "sample.img"));
  return 0;
}
