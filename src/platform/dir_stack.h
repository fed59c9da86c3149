// The chain of open directories from the root of a walk down to the
// directory being worked in. Entries are opened and created relative to the
// innermost one, so no path is resolved from the root again however deep
// the walk goes. Only the innermost few levels (and the root) stay open,
// so the handles in use do not grow with the depth: a level closed to stay
// within that budget is reopened through its child's ".." when the walk
// comes back up, or else by name from the root, and used only when it is
// still the directory it was (by identity).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/platform.h"

struct TDirLevel {
  TDirHandle handle = kNoDir;  // kNoDir while closed, or when absent
  TFileId id;                  // asked of the host only when needed
  bool idKnown = false;
  std::string name;            // inside the parent level
  bool present = false;        // the directory was opened when pushed
};

// Handles kept open besides the root's, unless a walk asks for another
// budget.
constexpr size_t kHeldDirectories = 128;

struct TDirStack {
  std::vector<TDirLevel> levels;  // levels[0] is the root
  size_t firstHeld = 1;           // levels [1, firstHeld) are closed
  bool followLinks = false;       // below the root
  size_t held = kHeldDirectories; // handles kept open besides the root's
};

// Starts a walk at the directory `path` (links followed: the user named
// it), keeping at most `held` (at least 1) levels below the root open.
// Below the root, links are followed only with `followLinks`. False when
// `path` cannot be opened.
bool OpenDirStack(TDirStack* stack, const std::string& path, bool followLinks,
                  size_t held = kHeldDirectories);

// The same, from the directory `root` already open; the stack takes it
// over.
bool OpenDirStackAt(TDirStack* stack, TDirHandle root, bool followLinks,
                    size_t held = kHeldDirectories);

// Enters `name` inside the innermost level. The level is pushed either way;
// false, leaving it absent, when it cannot be opened (or its parent is
// absent, or `open` is false: a directory known not to be on the host).
bool PushDir(TDirStack* stack, const std::string& name, bool open = true);

// Leaves the innermost level. False when the level returned to cannot be
// reopened as the same directory: it is absent from then on.
bool PopDir(TDirStack* stack);

// The innermost level's handle; kNoDir when it is absent.
inline TDirHandle TopDir(const TDirStack& stack) { return stack.levels.back().handle; }

// Its identity, valid when it is present.
const TFileId& TopDirId(TDirStack* stack);

// Closes every level.
void CloseDirStack(TDirStack* stack);
