#include "image/image.h"

#include <cstring>

TImageHeader InitImageHeader() {
  TImageHeader h{};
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
  EncodeFixed32(out + 36, h.bodySize);
  static const uint8_t kFixed40[4] = {0x00, 0x00, 0x0A, 0x04};
  std::memcpy(out + 40, kFixed40, 4);
}

namespace {

const uint8_t kVolumeFixed[8] = {'R', 'O', 'L', 'F', 0x2C, 0xFF, 0x00, 0x01};

}  // namespace

void EncodeVolumeHeader(const TVolumeHeader& h, uint8_t out[kVolumeHeaderSize]) {
  std::memset(out, 0, kVolumeHeaderSize);
  std::memcpy(out, kVolumeFixed, sizeof kVolumeFixed);
  EncodeFixed32(out + 8, h.dirAreaOffset);
  EncodeFixed32(out + 12, h.dirAreaSize);
  EncodeFixed32(out + 16, h.listAreaOffset);
  EncodeFixed32(out + 20, h.listAreaSize);
  EncodeFixed32(out + 36, h.bodySize);
}

void EncodeSectionHeader(const TSectionHeader& h, uint8_t out[kSectionHeaderSize]) {
  EncodeFixed16(out, h.length);
  EncodeFixed16(out + 2, h.id);
  EncodeFixed32(out + 4, h.listOffset);
  EncodeFixed32(out + 8, h.listSize);
}

void EncodeEntryHeader(const THeaderObject& h, uint8_t out[kEntryHeaderSize]) {
  EncodeFixed16(out, h.length);
  EncodeFixed16(out + 2, h.kind);
  EncodeFixed32(out + 4, h.size);
  EncodeFixed32(out + 8, h.offset);
  out[12] = h.tag;
  out[13] = h.nameUnits;
}

bool HasImageSignature(const uint8_t in[kImageHeaderSize]) {
  const size_t n = sizeof kImageSignature;  // the text and its zero byte
  return std::memcmp(in, kImageSignature, n) == 0;
}

TImageHeader DecodeImageHeader(const uint8_t in[kImageHeaderSize]) {
  TImageHeader h;
  std::memcpy(h.signature, in, sizeof h.signature);
  h.bodySize = DecodeFixed32(in + 36);
  return h;
}

bool IsPlausibleImageStart(const uint8_t in[kImageHeaderSize + kVolumeHeaderSize]) {
  if (!HasImageSignature(in)) return false;
  const uint8_t* v = in + kImageHeaderSize;
  if (std::memcmp(v, kVolumeFixed, sizeof kVolumeFixed) != 0) return false;
  const TVolumeHeader h = DecodeVolumeHeader(v);
  return h.dirAreaOffset == kVolumeHeaderSize &&
         h.listAreaOffset == uint64_t{kVolumeHeaderSize} + h.dirAreaSize &&
         h.bodySize == DecodeFixed32(in + 36);
}

TVolumeHeader DecodeVolumeHeader(const uint8_t in[kVolumeHeaderSize]) {
  TVolumeHeader h;
  h.dirAreaOffset = DecodeFixed32(in + 8);
  h.dirAreaSize = DecodeFixed32(in + 12);
  h.listAreaOffset = DecodeFixed32(in + 16);
  h.listAreaSize = DecodeFixed32(in + 20);
  h.bodySize = DecodeFixed32(in + 36);
  return h;
}

TSectionHeader DecodeSectionHeader(const uint8_t in[kSectionHeaderSize]) {
  return {DecodeFixed16(in), DecodeFixed16(in + 2), DecodeFixed32(in + 4),
          DecodeFixed32(in + 8)};
}

THeaderObject DecodeEntryHeader(const uint8_t in[kEntryHeaderSize]) {
  return {DecodeFixed16(in), DecodeFixed16(in + 2), DecodeFixed32(in + 4),
          DecodeFixed32(in + 8), in[12], in[13]};
}
