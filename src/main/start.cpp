/*
 * Waits only when the process owns its console and both streams use it.
 */
#include "main/start.h"

TStartAction DecideStart(bool consoleOfItsOwn, bool streamsOnConsole) {
  return consoleOfItsOwn && streamsOnConsole ? TStartAction::kExplainAndWait : TStartAction::kRun;
}
