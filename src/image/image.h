// Layout of a disk image: an image header at the start offset, then the
// body, whose first record is the volume header. Every offset stored in an
// image counts from the start of the body. All integers are little-endian.
//
//   image header   128 bytes   signature, body size
//   volume header   44 bytes   where the three areas of the body lie
//   directory area             one section per directory, depth-first
//   file-list area             one list of file entries per directory
//   data area                  file contents, each padded to 4 bytes
//
// Records are encoded and decoded field by field; no struct is ever copied
// to or from the disk.
#pragma once

#include <cstdint>
#include <string>

constexpr char kImageSignature[] = "ROLF_image";
constexpr uint32_t kImageHeaderSize = 128;
constexpr uint32_t kVolumeHeaderSize = 44;
constexpr uint32_t kSectionHeaderSize = 12;
constexpr uint32_t kEntryHeaderSize = 14;
constexpr uint32_t kMaxNameUnits = 255;      // the name length is one byte
constexpr uint32_t kMaxSectionLength = 0xFFFF;  // the section length is two bytes

// Where each field lies in its record.
constexpr uint32_t kImageBodySizeField = 36;     // image header
constexpr uint32_t kImageFixedField = 40;        // image header: 00 00 0A 04
constexpr uint32_t kImageReservedFrom = 44;      // image header: zero to its end
constexpr uint32_t kVolumeDirOffsetField = 8;
constexpr uint32_t kVolumeDirSizeField = 12;
constexpr uint32_t kVolumeListOffsetField = 16;
constexpr uint32_t kVolumeListSizeField = 20;
constexpr uint32_t kVolumeReservedFrom = 24;     // zero up to the body size
constexpr uint32_t kVolumeBodySizeField = 36;
constexpr uint32_t kVolumeReservedAfter = 40;    // zero to its end
constexpr uint32_t kSectionIdField = 2;         // after the 2-byte length
constexpr uint32_t kSectionListOffsetField = 4;
constexpr uint32_t kSectionListSizeField = 8;
constexpr uint32_t kEntryKindField = 2;         // after the 2-byte length
constexpr uint32_t kEntrySizeField = 4;
constexpr uint32_t kEntryOffsetField = 8;
constexpr uint32_t kEntryTagField = 12;
constexpr uint32_t kEntryUnitsField = 13;

// The default limit the banner names: the size of a phone's Disk A.
constexpr uint32_t kDiskASize = 3428652;

constexpr uint16_t SectionID = 0x0CFF;
constexpr uint16_t DirectoryID = 0x100E;
constexpr uint16_t DataID = 0x010E;
constexpr uint8_t EntryTag = 0xFF;
constexpr uint8_t PadByte = 0xFF;

// Entries, sections, file lists and file contents all start on a multiple
// of 4 from the start of their section, list or the body.
constexpr uint64_t AlignUp4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// The bytes of an entry whose name has `units` UTF-16 units.
constexpr uint32_t EntryLength(uint32_t units) { return kEntryHeaderSize + 2 * units; }

// The pad bytes after an entry, by `sum`, the running length of its list or
// section up to the end of its name: 2 when that is not a multiple of 4
// (entry lengths are even), else 0.
constexpr uint32_t EntryPad(uint64_t sum) { return sum % 4 != 0 ? 2 : 0; }

// The bytes an image takes from its start, by its header's body size.
constexpr uint64_t ImageLength(uint32_t bodySize) { return kImageHeaderSize + uint64_t{bodySize}; }

struct TImageHeader {
  char signature[36];  // "ROLF_image", zero-filled
  uint32_t bodySize;
};

struct TVolumeHeader {
  uint32_t dirAreaOffset;   // always 44: right after this record
  uint32_t dirAreaSize;
  uint32_t listAreaOffset;
  uint32_t listAreaSize;
  uint32_t bodySize;
};

struct TSectionHeader {
  uint16_t length;      // up to the end of the last entry's name
  uint16_t id;          // SectionID
  uint32_t listOffset;  // body offset of the file list, 0 without files
  uint32_t listSize;    // pad included, 0 without files
};

// One entry of a directory section or of a file list: a 14-byte header,
// then the name in UTF-16LE.
struct THeaderObject {
  uint16_t length;  // 14 + 2 * nameUnits
  uint16_t kind;    // DirectoryID or DataID
  uint32_t size;    // file length, or the length of the subdirectory's section
  uint32_t offset;  // body offset of the contents or of the section
  uint8_t tag;
  uint8_t nameUnits;
};

inline void EncodeFixed16(uint8_t* dst, uint16_t v) {
  dst[0] = static_cast<uint8_t>(v);
  dst[1] = static_cast<uint8_t>(v >> 8);
}
inline void EncodeFixed32(uint8_t* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t DecodeFixed16(const uint8_t* src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}
inline uint32_t DecodeFixed32(const uint8_t* src) {
  return uint32_t{src[0]} | (uint32_t{src[1]} << 8) | (uint32_t{src[2]} << 16) |
         (uint32_t{src[3]} << 24);
}

// The fixed contents with all variable fields zero.
TImageHeader InitImageHeader();
TVolumeHeader InitVolumeHeader();

void EncodeImageHeader(const TImageHeader& h, uint8_t out[kImageHeaderSize]);
void EncodeVolumeHeader(const TVolumeHeader& h, uint8_t out[kVolumeHeaderSize]);
void EncodeSectionHeader(const TSectionHeader& h, uint8_t out[kSectionHeaderSize]);
void EncodeEntryHeader(const THeaderObject& h, uint8_t out[kEntryHeaderSize]);

// How sure "an image starts here" must be.
enum class TImageProbe {
  // The first 36 bytes, read as text up to the first zero byte, are exactly
  // the signature: all a reader relies on.
  kSignature,
  // That, and the volume header after it gives the same body size: an
  // image the writer may replace.
  kHeadersAgree,
  // That, and the volume header looks like one a writer made: its
  // signature and fixed bytes, the directory area right after it and the
  // file-list area right after that. What a search of a dump takes.
  kPlausible,
};

// The bytes a probe of `how` looks at, from the image's start.
constexpr uint32_t ProbeLength(TImageProbe how) {
  return how == TImageProbe::kSignature ? kImageHeaderSize : kImageHeaderSize + kVolumeHeaderSize;
}

// Whether an image starts at `in`, which holds ProbeLength(how) bytes.
bool ImageStartsAt(const uint8_t* in, TImageProbe how);

TImageHeader DecodeImageHeader(const uint8_t in[kImageHeaderSize]);
TVolumeHeader DecodeVolumeHeader(const uint8_t in[kVolumeHeaderSize]);
TSectionHeader DecodeSectionHeader(const uint8_t in[kSectionHeaderSize]);
THeaderObject DecodeEntryHeader(const uint8_t in[kEntryHeaderSize]);
