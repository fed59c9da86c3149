/*
 * Upper-cases UTF-16 units from a table of runs and orders names by their upper-cased units,
 * falling back on the raw units for names equal but for case.
 */
#include "image/upcase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

struct TCaseRun {
  uint16_t first;
  uint16_t last;
  uint8_t stride;
  int32_t delta;
};

constexpr TCaseRun kUpperRuns[] = {
#include "image/upcase_table.inc"
};

}  // namespace

char16_t UpcaseUnit(char16_t unit) {
  // Finds the first run starting after the unit; only the run before it can hold the unit, given
  // runs sorted by first and not overlapping.
  auto after = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), unit,
                                [](char16_t u, const TCaseRun& r) { return u < r.first; });
  if (after == std::begin(kUpperRuns)) return unit;
  const TCaseRun& run = *std::prev(after);
  if (unit > run.last || (unit - run.first) % run.stride != 0) return unit;
  return static_cast<char16_t>(unit + run.delta);
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t ua = UpcaseUnit(a[i]), ub = UpcaseUnit(b[i]);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}
