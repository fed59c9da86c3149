// The one walk of a listed tree, depth first in packing order, that
// listing, measuring, writing and comparing each drive.
//
// It walks copies: a directory reached through several links is met at
// every place it is reached. A directory met again inside one of its own
// copies (a loop) is met as such and never entered: that copy is packed
// empty. The walker enters nothing by itself: the one driving it enters
// each subdirectory it wants to go into, so a copy already known (or not
// listed) is passed over.
//
//   TWalk walk;
//   StartWalk(&walk, tree, rootPath, kPathSeparator);  // the root is entered
//   for (TWalkStep step; NextStep(&walk, &step);) {
//     if (step.kind == TWalkStep::kSubdir) EnterStep(&walk, step);
//   }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tree/tree.h"

// A copy being walked.
struct TWalkFrame {
  uint32_t dir;         // in TTree::dirs
  uint32_t next;        // the next of its subdirectories to meet
  size_t pathLength;    // its path is the first pathLength bytes of TWalk::path
};

struct TWalk {
  const TTree* tree = nullptr;
  std::vector<TWalkFrame> frames;  // the copies from the root down to the innermost
  std::vector<uint32_t> depth;     // per directory of the tree: 1 + its place in `frames`, or 0
  std::string path;                // of the directory of the last step (set anew by each)
  char separator = '/';            // after each name in `path`
};

struct TWalkStep {
  enum TKind {
    kSubdir,  // a subdirectory of the innermost copy, entered only by EnterStep
    kLoop,    // a subdirectory that is a copy above it: never entered
    kLeave,   // the innermost copy is done; the walk is back in its parent
  } kind;
  uint32_t dir;    // the subdirectory met, or the copy left
  uint32_t entry;  // kSubdir, kLoop: its entry, in TTree::entries
};

// Starts a walk at the root of `tree`, whose path is `root`; each name of
// a path is followed by `separator`. The listing may grow while it is
// walked (directories added after the ones met).
void StartWalk(TWalk* walk, const TTree& tree, std::string_view root, char separator);

// The next step: false once the root has been left. After it, `path` is
// the path of the step's directory (the one met or left), and the
// innermost frame is the copy holding it.
bool NextStep(TWalk* walk, TWalkStep* step);

// Enters the subdirectory of the kSubdir step just taken: its
// subdirectories are met next.
void EnterStep(TWalk* walk, const TWalkStep& step);

// Whether a copy of `dir` is being walked, from the root down.
inline bool OnWalk(const TWalk& walk, uint32_t dir) { return dir < walk.depth.size() && walk.depth[dir] != 0; }

// The path of the innermost copy: after a step, of the copy holding the
// step's directory.
inline std::string_view InnermostPath(const TWalk& walk) {
  return std::string_view(walk.path).substr(0, walk.frames.empty() ? 0 : walk.frames.back().pathLength);
}
