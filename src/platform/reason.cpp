/*
 * Turns what the system reported and what lies at a name into words a user reads, and finds the
 * folder that holds a path.
 */
#include "platform/reason.h"

// What is at the name outranks the parent check, which outranks the code; when nothing matches,
// the result is empty.
std::string DescribeFailure(TFailureCode code, const TFileInfo& there, bool parentMissing) {
  if (there.kind == TKind::kDirectory) return "is a folder";
  if (there.kind == TKind::kLink) return "is a link";
  if (parentMissing) return "its parent folder does not exist";
  if (code == TFailureCode::kInUse) return "in use by another program";
  if (code == TFailureCode::kDenied) return "permission denied";
  if (there.kind == TKind::kMissing && code == TFailureCode::kNotFound) return "no such file";
  return "";
}

std::string ParentFolder(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
  size_t cut = end;
  while (cut > 0 && !IsPathSeparator(path[cut - 1])) --cut;
  if (cut == 0) return ".";
  // For example "/a/b/" gives "/a", while "/x" gives "/" so the root separator stays.
  return path.substr(0, cut == 1 ? 1 : cut - 1);
}
