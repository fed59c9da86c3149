// The words for why a call failed, shared by the implementations of
// platform.h: each reads its own system's report and what is at the name,
// and this puts them into the words a user reads.
#pragma once

#include <string>

#include "platform/platform.h"

// What the system reported, sorted the way the words go.
enum class TFailureCode { kOther, kNotFound, kInUse, kDenied };

// `there` is what is at the name now (links not followed); `parentMissing`
// is true when the folder that should hold it is not there.
std::string DescribeFailure(TFailureCode code, const TFileInfo& there, bool parentMissing);

// The folder that holds what `path` names: `path` without its last
// component ("." when it has none), trailing separators ignored.
std::string ParentFolder(const std::string& path);
