/*
 * Walks a listed tree depth first: NextStep meets each subdirectory of the innermost frame, then
 * leaves and pops that frame, and EnterStep pushes a frame only when the caller asks; `depth`
 * marks the directories on the current chain, so meeting one again is a loop.
 */
#include "tree/walk.h"

namespace {

void Enter(TWalk* walk, uint32_t dir) {
  // Directories may be added to the tree after StartWalk, so `depth` grows to cover them before it
  // is indexed.
  if (walk->depth.size() < walk->tree->dirs.size()) walk->depth.resize(walk->tree->dirs.size(), 0);
  walk->frames.push_back({dir, 0, walk->path.size()});
  walk->depth[dir] = static_cast<uint32_t>(walk->frames.size());
}

}  // namespace

void StartWalk(TWalk* walk, const TTree& tree, std::string_view root, char separator) {
  walk->tree = &tree;
  walk->frames.clear();
  walk->depth.assign(tree.dirs.size(), 0);
  walk->path = root;
  walk->separator = separator;
  Enter(walk, 0);
}

bool NextStep(TWalk* walk, TWalkStep* step) {
  if (walk->frames.empty()) return false;
  TWalkFrame& frame = walk->frames.back();
  // Drops the name the previous step appended, which brings back this frame's own path.
  walk->path.resize(frame.pathLength);
  const TTree& tree = *walk->tree;
  const TDir& d = tree.dirs[frame.dir];
  if (frame.next == d.subdirs) {
    *step = {TWalkStep::kLeave, frame.dir, 0};
    // Cleared on leaving, so a copy of this directory met later elsewhere is a subdirectory, not a
    // loop.
    walk->depth[frame.dir] = 0;
    walk->frames.pop_back();
    return true;
  }
  const uint32_t at = d.firstSubdir + frame.next++;
  const TEntry& e = tree.entries[at];
  *step = {OnWalk(*walk, e.dir) ? TWalkStep::kLoop : TWalkStep::kSubdir, e.dir, at};
  walk->path.append(tree.names, e.nameOffset, e.nameBytes);
  walk->path += walk->separator;
  return true;
}

void EnterStep(TWalk* walk, const TWalkStep& step) { Enter(walk, step.dir); }
