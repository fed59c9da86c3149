/*
 * Keeps the stack of open directory levels. PushDir opens each level relative to the one above it.
 * Once more than `held` levels below the root are open, it closes the shallowest open one after
 * recording its identity. Levels [1, firstHeld) are therefore always one closed run. PopDir
 * reopens a closed level it returns to, through the child's ".." or else by name from the root.
 * The reopened directory is used only when its identity matches the recorded one.
 */
#include "platform/dir_stack.h"

namespace {

// Opens `name` in `parent` as the directory with identity `id`.
TDirHandle Reopen(TDirHandle parent, const std::string& name, bool followLinks, const TFileId& id) {
  TDirHandle dir = OpenDirectoryAt(parent, name, followLinks);
  TFileId found;
  // A directory found under the name but with another identity is closed and refused, so the walk
  // never continues in a replacement.
  if (dir != kNoDir && DirectoryIdOf(dir, &found) && found == id) return dir;
  CloseDirectory(dir);
  return kNoDir;
}

// Reopens level `k` by name, down from the root, each level checked.
TDirHandle ReopenFromRoot(const TDirStack& s, size_t k) {
  // The root's handle is borrowed and never closed. Each level in between is closed once its child
  // is opened. Example: k = 3 opens levels 1, 2 and 3 in turn, closing 1 and 2 on the way.
  TDirHandle dir = s.levels[0].handle;
  for (size_t i = 1; i <= k && dir != kNoDir; ++i) {
    TDirHandle next = Reopen(dir, s.levels[i].name, s.followLinks, s.levels[i].id);
    if (dir != s.levels[0].handle) CloseDirectory(dir);
    dir = next;
  }
  return dir;
}

// Records the identity of an open level, once.
void LearnId(TDirLevel& level) {
  // idKnown stays false when the host cannot tell the identity, so a later call asks again.
  if (!level.idKnown && level.handle != kNoDir) level.idKnown = DirectoryIdOf(level.handle, &level.id);
}

}  // namespace

const TFileId& TopDirId(TDirStack* s) {
  LearnId(s->levels.back());
  return s->levels.back().id;
}

bool OpenDirStack(TDirStack* s, const std::string& path, bool followLinks, size_t held) {
  return OpenDirStackAt(s, OpenDirectory(path), followLinks, held);
}

bool OpenDirStackAt(TDirStack* s, TDirHandle rootDir, bool followLinks, size_t held) {
  CloseDirStack(s);
  s->followLinks = followLinks;
  // A budget of 0 is raised to 1, so the innermost level is always open.
  s->held = held < 1 ? 1 : held;
  TDirLevel root;
  root.handle = rootDir;
  root.present = root.handle != kNoDir && DirectoryIdOf(root.handle, &root.id);
  root.idKnown = root.present;
  if (!root.present) {
    CloseDirectory(root.handle);
    root.handle = kNoDir;
  }
  s->levels.push_back(std::move(root));
  return s->levels.back().present;
}

bool PushDir(TDirStack* s, const std::string& name, bool open) {
  TDirLevel level;
  level.name = name;
  const TDirHandle parent = TopDir(*s);
  if (open && parent != kNoDir) {
    level.handle = OpenDirectoryAt(parent, name, s->followLinks);
    level.present = level.handle != kNoDir;
  }
  s->levels.push_back(std::move(level));
  // Example: held 128 and firstHeld 1. Pushing a 129th level below the root closes level 1 and
  // moves firstHeld to 2.
  if (s->levels.size() - s->firstHeld > s->held) {
    // Closed for now: its identity is what it must have when reopened.
    TDirLevel& oldest = s->levels[s->firstHeld++];
    LearnId(oldest);
    // A level with no known identity could never be checked when reopened, so it is marked absent
    // now.
    if (!oldest.idKnown) oldest.present = false;
    CloseDirectory(oldest.handle);
    oldest.handle = kNoDir;
  }
  return s->levels.back().present;
}

bool PopDir(TDirStack* s) {
  TDirLevel child = std::move(s->levels.back());
  s->levels.pop_back();
  const size_t k = s->levels.size() - 1;
  TDirLevel& level = s->levels[k];
  bool ok = true;
  // Only a closed level needs reopening, and the root (k = 0) never is. Levels [1, k) stay closed.
  if (k > 0 && k < s->firstHeld) {
    s->firstHeld = k;
    if (level.present) {
      level.handle = child.handle != kNoDir ? Reopen(child.handle, "..", false, level.id) : kNoDir;
      if (level.handle == kNoDir) level.handle = ReopenFromRoot(*s, k);
      level.present = ok = level.handle != kNoDir;
    }
  }
  // The child's handle is closed only after it has served as the base for "..".
  CloseDirectory(child.handle);
  return ok;
}

void CloseDirStack(TDirStack* s) {
  for (TDirLevel& level : s->levels) CloseDirectory(level.handle);
  s->levels.clear();
  s->firstHeld = 1;
}
