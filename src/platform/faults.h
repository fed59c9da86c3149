// The counters behind FailNth, shared by the implementations of
// platform.h: each asks before an operation whether this call is the one
// a test made fail.
#pragma once

#include "platform/platform.h"

// True when this call of `op` is to fail.
bool InjectedFault(TFault op);
