/*
 * Turns the image's fixed-size records into bytes and back, field by field at the offsets the
 * header names, and probes a buffer for an image start. A writer fills a header from the Init
 * functions, sets its sizes, then encodes it; a reader decodes, or first asks ImageStartsAt how
 * sure a start is. The image and volume encoders clear their whole record first, so reserved bytes
 * come out zero, while the section and entry encoders write every one of their 12 and 14 bytes.
 */
#include "image/image.h"

#include <cstring>

TImageHeader InitImageHeader() {
  TImageHeader h{};
  // Copies the signature without its zero byte; the value-initialized array already holds zeros
  // after it, so the 36 bytes end zero-filled.
  std::memcpy(h.signature, kImageSignature, sizeof kImageSignature - 1);
  return h;
}

TVolumeHeader InitVolumeHeader() {
  TVolumeHeader h{};
  h.dirAreaOffset = kVolumeHeaderSize;
  return h;
}

void EncodeImageHeader(const TImageHeader& h, uint8_t out[kImageHeaderSize]) {
  std::memset(out, 0, kImageHeaderSize);
  std::memcpy(out, h.signature, sizeof h.signature);
  EncodeFixed32(out + kImageBodySizeField, h.bodySize);
  static const uint8_t kFixed40[4] = {0x00, 0x00, 0x0A, 0x04};
  std::memcpy(out + kImageFixedField, kFixed40, 4);
}

namespace {

const uint8_t kVolumeFixed[8] = {'R', 'O', 'L', 'F', 0x2C, 0xFF, 0x00, 0x01};

}  // namespace

void EncodeVolumeHeader(const TVolumeHeader& h, uint8_t out[kVolumeHeaderSize]) {
  std::memset(out, 0, kVolumeHeaderSize);
  std::memcpy(out, kVolumeFixed, sizeof kVolumeFixed);
  EncodeFixed32(out + kVolumeDirOffsetField, h.dirAreaOffset);
  EncodeFixed32(out + kVolumeDirSizeField, h.dirAreaSize);
  EncodeFixed32(out + kVolumeListOffsetField, h.listAreaOffset);
  EncodeFixed32(out + kVolumeListSizeField, h.listAreaSize);
  EncodeFixed32(out + kVolumeBodySizeField, h.bodySize);
}

void EncodeSectionHeader(const TSectionHeader& h, uint8_t out[kSectionHeaderSize]) {
  EncodeFixed16(out, h.length);
  EncodeFixed16(out + kSectionIdField, h.id);
  EncodeFixed32(out + kSectionListOffsetField, h.listOffset);
  EncodeFixed32(out + kSectionListSizeField, h.listSize);
}

void EncodeEntryHeader(const THeaderObject& h, uint8_t out[kEntryHeaderSize]) {
  EncodeFixed16(out, h.length);
  EncodeFixed16(out + kEntryKindField, h.kind);
  EncodeFixed32(out + kEntrySizeField, h.size);
  EncodeFixed32(out + kEntryOffsetField, h.offset);
  out[kEntryTagField] = h.tag;
  out[kEntryUnitsField] = h.nameUnits;
}


TImageHeader DecodeImageHeader(const uint8_t in[kImageHeaderSize]) {
  TImageHeader h;
  // Copies the 36 signature bytes unchecked; testing them is ImageStartsAt's job.
  std::memcpy(h.signature, in, sizeof h.signature);
  h.bodySize = DecodeFixed32(in + kImageBodySizeField);
  return h;
}

// Each level adds to the one before and returns at its own check, so kSignature reads only the 11
// bytes of the signature and its zero, while kPlausible reads all ProbeLength bytes.
bool ImageStartsAt(const uint8_t* in, TImageProbe how) {
  // The text and its zero byte.
  if (std::memcmp(in, kImageSignature, sizeof kImageSignature) != 0) return false;
  if (how == TImageProbe::kSignature) return true;
  const uint8_t* v = in + kImageHeaderSize;
  const TVolumeHeader h = DecodeVolumeHeader(v);
  if (h.bodySize != DecodeImageHeader(in).bodySize) return false;
  if (how == TImageProbe::kHeadersAgree) return true;
  // The sum is taken in 64 bits so a directory size near 2^32 cannot wrap onto a small list
  // offset; with a 256-byte directory area the list area must begin at 300.
  return std::memcmp(v, kVolumeFixed, sizeof kVolumeFixed) == 0 && h.dirAreaOffset == kVolumeHeaderSize &&
         h.listAreaOffset == uint64_t{kVolumeHeaderSize} + h.dirAreaSize;
}

TVolumeHeader DecodeVolumeHeader(const uint8_t in[kVolumeHeaderSize]) {
  TVolumeHeader h;
  h.dirAreaOffset = DecodeFixed32(in + kVolumeDirOffsetField);
  h.dirAreaSize = DecodeFixed32(in + kVolumeDirSizeField);
  h.listAreaOffset = DecodeFixed32(in + kVolumeListOffsetField);
  h.listAreaSize = DecodeFixed32(in + kVolumeListSizeField);
  h.bodySize = DecodeFixed32(in + kVolumeBodySizeField);
  return h;
}

TSectionHeader DecodeSectionHeader(const uint8_t in[kSectionHeaderSize]) {
  return {DecodeFixed16(in), DecodeFixed16(in + kSectionIdField), DecodeFixed32(in + kSectionListOffsetField),
          DecodeFixed32(in + kSectionListSizeField)};
}

THeaderObject DecodeEntryHeader(const uint8_t in[kEntryHeaderSize]) {
  return {DecodeFixed16(in), DecodeFixed16(in + kEntryKindField), DecodeFixed32(in + kEntrySizeField),
          DecodeFixed32(in + kEntryOffsetField), in[kEntryTagField], in[kEntryUnitsField]};
}
