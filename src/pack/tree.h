// A source tree as listed once at the start of a pack run. Measurement and
// every pass of the writer read this listing, never the disk again, so the
// headers always describe what is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.h"

struct TEntry {
  uint32_t nameOffset;  // the UTF-8 name is TTree::names[nameOffset, + nameBytes)
  uint32_t nameBytes;
  uint32_t units;       // length of the name in UTF-16 code units
  uint64_t size = 0;    // a file's length
  uint32_t dir = 0;     // a subdirectory's index in TTree::dirs
};

// A directory's files are TTree::entries[firstFile, + files) and its
// subdirectories TTree::entries[firstSubdir, + subdirs), each in the order
// they are packed.
struct TDir {
  uint32_t firstFile = 0;
  uint32_t files = 0;
  uint32_t firstSubdir = 0;
  uint32_t subdirs = 0;
  TFileId id;  // the directory listed, to check the writer reads the same one
};

struct TTree {
  std::string names;
  std::vector<TEntry> entries;
  std::vector<TDir> dirs;  // dirs[0] is the root; a parent comes before its children
};

inline std::span<const TEntry> Files(const TTree& tree, uint32_t dir) {
  const TDir& d = tree.dirs[dir];
  return {tree.entries.data() + d.firstFile, d.files};
}

inline std::span<const TEntry> Subdirs(const TTree& tree, uint32_t dir) {
  const TDir& d = tree.dirs[dir];
  return {tree.entries.data() + d.firstSubdir, d.subdirs};
}

inline std::string EntryName(const TTree& tree, const TEntry& e) {
  return tree.names.substr(e.nameOffset, e.nameBytes);
}

// Lists the tree at `dirPath` (ending in a separator), following links.
// Names that begin with "." are left out, and so is the file `skip` when
// given. Each directory is listed once: one reached again (a loop, or a
// second link to it) is kept as an empty directory. Every problem gets an
// error line; false when the root cannot be listed or the tree breaks a
// limit of the format (then nothing may be written).
bool ScanTree(const std::string& dirPath, const TFileId* skip, TTree* tree);
