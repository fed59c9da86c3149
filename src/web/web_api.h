// The small API the browser page talks to: a thin front end on the core,
// like src/main, over Emscripten's in-memory file system (the POSIX
// platform runs unchanged on it). The page puts the opened file and the
// tree being edited in that file system; every call here runs the core's
// own functions on them and returns the lines they print, with what the
// page needs to draw, as one JSON text.
//
// Each function returns a pointer to a JSON text that stays valid until the
// next call. Paths are UTF-8; numbers that are file positions are 32-bit,
// as on the command line.
//
// A step of the core run here answers as a run: {"ok", "lines": the lines
// it printed, "report": its report as ReportJson gives it ({"errors",
// "findings", "total"}), "findingLines": the index in "lines" of the line
// printed for each finding, in their order (null for one not printed),
// "sizeLines": the size lines a listing or a check ends with ([] for other
// steps)}; the report knows which lines are these, as its printer counted
// them.
#pragma once

#include <cstdint>

extern "C" {

// Readies the platform; call once.
void rv_init();

// Searches the file at `path` for images as the command line's hints do:
// {"size": N, "signatureAt0": bool, "found": [offsets], "readFailedAt": N|null}.
const char* rv_find(const char* path);

// The room an image ending at `imageEnd` in the dump at `path` may grow
// into, found as the command line's hint finds it: {"end": where the erased
// flash after the image ends, `imageEnd` when none follows}.
const char* rv_room(const char* path, uint32_t imageEnd);

// Looks at the image at `offset` in `path` without writing anything:
// {"opened": bool (the headers were read), "count": entries, "depth": the
//  most folders on one path, "imageEnd": N|null,
//  "fileSize": N, "list": a run (rivlet -l), "check": a run (rivlet -c),
//  "entries": [...]} where each entry
// is {"path", "dir": bool, "pos", "size"} as the listing gives it. Over
// 100000 entries, only the counts, the image's end and the file's size.
const char* rv_examine(const char* path, uint32_t offset);

// Unpacks the image at `offset` in `path` into the directory `dir` (ending
// in "/"): a run.
const char* rv_unpack(const char* path, uint32_t offset, const char* dir);

// Packs the tree at `dir` into a new image at `imagePath` (rivlet -p -f
// `offset` -s `end`): a run, with "size": the file's.
const char* rv_pack(const char* imagePath, const char* dir, uint32_t offset, uint32_t end);

// Packs the tree at `dir` into the dump at `dumpPath` (rivlet -p -i -f
// `offset` -s `end`): a run, with "size": the file's.
const char* rv_pack_into(const char* dumpPath, const char* dir, uint32_t offset, uint32_t end);

// What an image of the tree at `dir` would be: packs it into the scratch
// file `scratch`, lists and checks that image, removes it: the pack's run,
// with "size" (bytes the image takes) and the examination's fields.
const char* rv_measure(const char* dir, const char* scratch);

// Why the name given as `length` bytes of UTF-8 at `name` cannot go into
// the tree, in the words of the core's lines (with, for Windows, its rule
// in words): "" when it can.
const char* rv_name_problem(const char* name, uint32_t length);

// A start offset or limit typed by the user, in the strict form the command
// line takes where a dump is written: {"ok": bool, "value": N}.
const char* rv_number(const char* text);
}
