// A source tree as listed once at the start of a pack run. Measurement and
// every pass of the writer read this listing, never the disk again, so the
// headers always describe what is written.
//
// Links are followed, and a directory reached through several links is
// packed as a full copy at every place it is reached; it is listed once,
// whatever the number of copies, so the listing grows with the directories
// on the disk, not with the copies. A directory met again inside itself (a
// loop) is packed empty there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ApiFunc/report.h"
#include "platform/platform.h"

struct TEntry {
  uint64_t nameOffset;  // the UTF-8 name is TTree::names[nameOffset, + nameBytes)
  uint32_t nameBytes;
  uint32_t units;       // length of the name in UTF-16 code units
  uint64_t size = 0;    // a file's length
  uint32_t dir = 0;     // a subdirectory's index in TTree::dirs (several entries may share one)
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
  bool listed = false;
};

struct TTree {
  std::string names;
  std::vector<TEntry> entries;
  std::vector<TDir> dirs;  // dirs[0] is the root; one for each directory on the disk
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

// Bytes from the start of the directory's section to the end of its last
// entry's name: the section length its header and its parent's entry carry.
uint64_t SectionLength(const TTree& tree, uint32_t dir);

// Bytes of the directory's file list, final pad included; 0 without files.
uint64_t FileListSize(const TTree& tree, uint32_t dir);

// Lists the tree at `dirPath` (ending in a separator), following links.
// Names that begin with "." are left out, and so is the file `skip` when
// given. What the format cannot hold and no change of the tree would mend
// (a FIFO, socket or device, a link to nothing) is left out with a warning;
// every other problem gets an error line. False when the root cannot be
// listed or a directory breaks a limit of the format (then nothing may be
// written).
bool ScanTree(TReport& report, const std::string& dirPath, const TFileId* skip, TTree* tree);
