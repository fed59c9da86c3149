#include "platform/faults.h"

#include <atomic>

namespace {

// Calls of each operation left before the one that fails; 0: none is to
// fail (any more).
std::atomic<int> g_countdown[5];
std::atomic<bool> g_failed[5];

}  // namespace

bool FailNth(TFault op, int n) {
  const bool failed = g_failed[static_cast<int>(op)].exchange(false);
  g_countdown[static_cast<int>(op)] = n;
  return failed;
}

bool InjectedFault(TFault op) {
  std::atomic<int>& left = g_countdown[static_cast<int>(op)];
  int now = left.load();
  while (now > 0 && !left.compare_exchange_weak(now, now - 1)) {
  }
  if (now != 1) return false;
  g_failed[static_cast<int>(op)] = true;
  return true;
}
