#include "scan/scan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "image/image.h"

namespace {

constexpr size_t kStartSize = ProbeLength(TImageProbe::kPlausible);

// The signature's first letter and its last, nine bytes on. Both must be in
// place before a position is worth a closer look; in arbitrary data that
// happens about once in 64 KiB.
constexpr uint8_t kFirst = 'R';
constexpr uint8_t kLast = 'e';
constexpr size_t kLastAt = 9;

// Compared 16 positions at a time; the compiler turns this into vector
// instructions where the machine has them.
using TBlock = uint8_t __attribute__((vector_size(16)));

// The first position in [from, to) where both letters are in place, or
// `to`. Reads up to data[to + kLastAt - 1].
size_t NextCandidate(const uint8_t* data, size_t from, size_t to) {
  size_t i = from;
  for (; i + sizeof(TBlock) <= to; i += sizeof(TBlock)) {
    TBlock first, last;
    std::memcpy(&first, data + i, sizeof first);
    std::memcpy(&last, data + i + kLastAt, sizeof last);
    const auto both = (first == kFirst) & (last == kLast);
    uint64_t words[sizeof(TBlock) / 8];
    std::memcpy(words, &both, sizeof words);
    if ((words[0] | words[1]) != 0) break;
  }
  for (; i < to; ++i) {
    if (data[i] == kFirst && data[i + kLastAt] == kLast) return i;
  }
  return to;
}

// The piece of a run of blank bytes read at a time.
constexpr size_t kBlankPiece = 256 * 1024;

}  // namespace

bool FindOther(THandle file, uint64_t from, uint64_t to, char fill, uint64_t* at) {
  std::string piece(static_cast<size_t>(std::min<uint64_t>(to - from, kBlankPiece)), '\0');
  for (uint64_t pos = from; pos < to;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(to - pos, kBlankPiece));
    if (ReadAt(file, pos, piece.data(), n) != static_cast<int64_t>(n)) return false;
    const auto end = piece.begin() + static_cast<ptrdiff_t>(n);
    const auto other = std::find_if(piece.begin(), end, [fill](char c) { return c != fill; });
    if (other != end) {
      *at = pos + static_cast<uint64_t>(other - piece.begin());
      return true;
    }
    pos += n;
  }
  *at = to;
  return true;
}

uint64_t ErasedAfter(THandle file, uint64_t from, uint64_t size) {
  uint64_t at = from;
  if (from >= size || !FindOther(file, from, size, kErased, &at)) return from;
  return at;
}

bool ImageAt(THandle file, uint64_t pos, TImageProbe how, uint64_t* end) {
  uint8_t raw[ProbeLength(TImageProbe::kPlausible)];
  const uint32_t n = ProbeLength(how);
  if (ReadAt(file, pos, raw, n) != static_cast<int64_t>(n) || !ImageStartsAt(raw, how)) return false;
  if (end != nullptr) *end = pos + ImageLength(DecodeImageHeader(raw).bodySize);
  return true;
}

bool FindImages(THandle file, uint64_t end, size_t pieceSize,
                const std::function<void(uint32_t)>& found, uint64_t* failedAt) {
  end = std::min(end, kScanEnd);
  pieceSize = std::max(pieceSize, kStartSize);
  // The last bytes of a piece may begin an image that the next one
  // completes: they are kept for the next round, at the front.
  std::vector<uint8_t> buffer(pieceSize + kStartSize);
  uint64_t bufferPos = 0;  // file position of buffer[0]
  size_t have = 0;
  for (;;) {
    const int64_t got = ReadAt(file, bufferPos + have, buffer.data() + have, pieceSize);
    if (got < 0) {
      *failedAt = bufferPos + have;
      return false;
    }
    have += static_cast<size_t>(got);
    const bool ended = static_cast<size_t>(got) < pieceSize;
    // Positions with a whole start after them, below `end`.
    size_t limit = have >= kStartSize ? have - kStartSize + 1 : 0;
    const bool last = bufferPos + limit >= end;
    if (last) limit = static_cast<size_t>(end - bufferPos);
    const uint8_t* data = buffer.data();
    for (size_t i = NextCandidate(data, 0, limit); i < limit; i = NextCandidate(data, i + 1, limit)) {
      if (ImageStartsAt(data + i, TImageProbe::kPlausible)) found(static_cast<uint32_t>(bufferPos + i));
    }
    if (ended || last) return true;
    std::memmove(buffer.data(), buffer.data() + limit, have - limit);
    bufferPos += limit;
    have -= limit;
  }
}

void PrintImageHints(TReport& report, THandle file) {
  FlushIfTerminal(report);  // a large dump takes a moment
  bool any = false;
  uint64_t failedAt = 0;
  const bool read = FindImages(file, kScanEnd, kScanPiece, [&](uint32_t at) {
    any = true;
    Record(report, TMsg::kImageHeaderOn, {.n = {at}});
  }, &failedAt);
  if (!read) {
    Record(report, TMsg::kReadOn, {.n = {failedAt}});
  } else if (!any) {
    Record(report, TMsg::kNoImageHeader);
  }
}
