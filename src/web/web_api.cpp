#include "web/web_api.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "ApiFunc/report.h"
#include "args/args.h"
#include "image/image.h"
#include "pack/pack.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "unpack/examine.h"
#include "unpack/reader.h"
#include "scan/scan.h"
#include "unpack/unpack.h"

namespace {

// The result of the latest call, which the page reads before the next one.
std::string g_result;

// The lines a run printed, one a line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

void JsonLines(std::string& out, const std::vector<std::string_view>& lines) {
  out += '[';
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += ',';
    AppendJsonString(out, lines[i]);
  }
  out += ']';
}

// The index of each finding's line among those printed, in the order of
// the findings (null for one not printed).
std::string FindingLines(const TReport& run) {
  std::string out = "[";
  for (const TFinding& f : run.findings) {
    if (out.size() > 1) out += ',';
    out += f.line == TFinding::kNotPrinted ? "null" : std::to_string(f.line);
  }
  return out + "]";
}

// How a run ends, as the command line ends it: listing and checking with
// the size lines, packing and unpacking without.
enum class TSizeLines { kNo, kYes };

// Runs `step` with the lines it prints collected: {"ok": ..., "lines": [...],
// "report": {...}, "findingLines": [...], "sizeLines": [...]}, the report as
// ReportJson gives it, beside it the index of each of its findings' lines
// and, for a run that ends with them, its size lines.
template <typename Step>
std::string Captured(Step step, TSizeLines sizeLines = TSizeLines::kNo) {
  const TCaptured run = Capture(step, sizeLines == TSizeLines::kYes ? TEnd::kRunWithSizes : TEnd::kRun);
  const std::vector<std::string_view> lines = SplitLines(run.lines);
  std::string out = "{\"ok\":";
  out += run.ok && !run.errors ? "true" : "false";
  out += ",\"lines\":";
  JsonLines(out, lines);
  out += ",\"report\":";
  out += ReportJson(run.report);
  out += ",\"findingLines\":" + FindingLines(run.report);
  std::vector<std::string_view> sizes;
  for (uint64_t i = run.report.sizeLines.first; sizeLines == TSizeLines::kYes && i < run.report.sizeLines.end && i < lines.size(); ++i)
    sizes.push_back(lines[i]);
  out += ",\"sizeLines\":";
  JsonLines(out, sizes);
  out += '}';
  return out;
}

// The most entries an examination hands over; a hostile image may claim
// millions.
constexpr uint64_t kMaxEntries = 100000;

// Records what the listing shows of every directory and file, for the page
// to draw: the same walk as rivlet -l, kept as data instead of lines.
class TEntryRecorder : public TImageVisitor {
 public:
  bool Start(const TImageStart& start) override {
    opened = true;
    base = start.base;
    imageEnd = start.end;
    return true;
  }
  void Problem(TMsg, const TFacts&) override {}
  void Section(const std::string& path, uint64_t pos, const TSectionHeader& section) override {
    Add(path, true, pos, section.length);
  }
  uint64_t File(const std::string& path, const TEntryAt& entry, uint64_t, uint64_t want) override {
    Add(path + entry.name, false, EntryStart(entry), entry.header.size);
    return entry.safe ? want : 0;
  }
  void Directory(const std::string& path, const TEntryAt& entry) override {
    if (!HasSection(entry.header)) Add(path, true, base + entry.header.offset, entry.header.size);
  }
  void LeaveDirectory() override {}

  bool opened = false;
  uint64_t base = 0;
  uint64_t imageEnd = 0;
  uint64_t count = 0;     // entries met, the root's section included
  uint64_t depth = 0;     // the most directories on one path, the root's not counted
  std::string json = "[";

 private:
  void Add(const std::string& path, bool dir, uint64_t pos, uint64_t size) {
    ++count;
    depth = std::max<uint64_t>(depth, std::count(path.begin(), path.end(), '/'));
    if (count > kMaxEntries) return;  // the page shows no more than this
    if (json.size() > 1) json += ',';
    json += "{\"path\":";
    AppendJsonString(json, path);
    json += ",\"dir\":";
    json += dir ? "true" : "false";
    json += ",\"pos\":" + std::to_string(pos) + ",\"size\":" + std::to_string(size) + "}";
  }
};

uint64_t FileSize(const std::string& path) {
  const TFileInfo info = InfoOfPath(path, true);
  return info.kind == TKind::kFile ? info.size : 0;
}

// The examination of one image: listing, check and the entries.
std::string Examine(const std::string& path, uint32_t offset) {
  // Without an image header there the walk would only search the file for
  // images, which the listing does anyway: a large dump is read once.
  TEntryRecorder recorder;
  const THandle file = OpenForRead(path);
  const bool signature = file != kNoHandle && ImageAt(file, offset, TImageProbe::kSignature);
  CloseFile(file);
  if (signature) {
    Capture([&](TReport& r) { return WalkImage(r, path, offset, recorder); });
  }
  recorder.json += ']';
  std::string out = "{\"opened\":";
  out += recorder.opened ? "true" : "false";
  out += ",\"count\":" + std::to_string(recorder.count) + ",\"depth\":" + std::to_string(recorder.depth);
  if (recorder.count > kMaxEntries) {
    // Its listing alone would be more lines than a page can hold.
    out += ",\"imageEnd\":" + std::to_string(recorder.imageEnd) + ",\"fileSize\":" +
           std::to_string(FileSize(path)) + ",\"entries\":[]}";
    return out;
  }
  out += ",\"imageEnd\":" + (recorder.opened ? std::to_string(recorder.imageEnd) : std::string("null"));
  out += ",\"fileSize\":" + std::to_string(FileSize(path));
  out += ",\"list\":" + Captured([&](TReport& r) { return ListImage(r, path, offset); }, TSizeLines::kYes);
  // A file without an image there gets the same lines (and the same search
  // for images) from the check: only the listing's are worth having.
  if (recorder.opened) {
    out += ",\"check\":" + Captured([&](TReport& r) { return CheckImage(r, path, offset, 0); }, TSizeLines::kYes);
  }
  out += ",\"entries\":" + recorder.json + "}";
  return out;
}

const char* Result(std::string text) {
  g_result = std::move(text);
  return g_result.c_str();
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void rv_init() { InitPlatform(); }

EMSCRIPTEN_KEEPALIVE const char* rv_find(const char* path) {
  std::string out = "{\"size\":";
  THandle file = OpenForRead(path);
  TFileInfo info;
  if (file == kNoHandle || !FileInfoOf(file, &info)) {
    CloseFile(file);
    return Result("{\"size\":0,\"signatureAt0\":false,\"found\":[],\"readFailedAt\":null}");
  }
  out += std::to_string(info.size);
  const bool signature = ImageAt(file, 0, TImageProbe::kSignature);
  out += ",\"signatureAt0\":";
  out += signature ? "true" : "false";
  out += ",\"found\":[";
  bool first = true;
  uint64_t failedAt = 0;
  const bool read = FindImages(file, kScanEnd, kScanPiece, [&](uint32_t at) {
    if (!first) out += ',';
    first = false;
    out += std::to_string(at);
  }, &failedAt);
  out += "],\"readFailedAt\":" + (read ? std::string("null") : std::to_string(failedAt)) + "}";
  CloseFile(file);
  return Result(std::move(out));
}

EMSCRIPTEN_KEEPALIVE const char* rv_room(const char* path, uint32_t imageEnd) {
  const THandle file = OpenForRead(path);
  TFileInfo info;
  uint64_t end = imageEnd;
  if (file != kNoHandle && FileInfoOf(file, &info)) end = ErasedAfter(file, imageEnd, info.size);
  CloseFile(file);
  return Result("{\"end\":" + std::to_string(end) + "}");
}

EMSCRIPTEN_KEEPALIVE const char* rv_examine(const char* path, uint32_t offset) {
  return Result(Examine(path, offset));
}

EMSCRIPTEN_KEEPALIVE const char* rv_unpack(const char* path, uint32_t offset, const char* dir) {
  return Result(Captured([&](TReport& r) { return UnpackImage(r, path, dir, offset); }));
}

EMSCRIPTEN_KEEPALIVE const char* rv_pack(const char* imagePath, const char* dir, uint32_t offset,
                                         uint32_t end) {
  std::string out = Captured([&](TReport& r) { return PackImage(r, imagePath, dir, offset, end); });
  out.pop_back();
  return Result(out + ",\"size\":" + std::to_string(FileSize(imagePath)) + "}");
}

EMSCRIPTEN_KEEPALIVE const char* rv_pack_into(const char* dumpPath, const char* dir, uint32_t offset,
                                              uint32_t end) {
  std::string out = Captured([&](TReport& r) { return PackIntoDump(r, dumpPath, dir, offset, end); });
  out.pop_back();
  return Result(out + ",\"size\":" + std::to_string(FileSize(dumpPath)) + "}");
}

EMSCRIPTEN_KEEPALIVE const char* rv_measure(const char* dir, const char* scratch) {
  RemoveFile(scratch);
  std::string out = Captured([&](TReport& r) { return PackImage(r, scratch, dir, 0, 0); });
  out.pop_back();
  const uint64_t size = FileSize(scratch);
  out += ",\"size\":" + std::to_string(size);
  if (size != 0) {
    std::string examined = Examine(scratch, 0);
    examined.erase(0, 1);  // its fields join these
    out += "," + examined;
  } else {
    out += "}";
  }
  RemoveFile(scratch);
  return Result(std::move(out));
}

EMSCRIPTEN_KEEPALIVE const char* rv_name_problem(const char* name, uint32_t length) {
  const std::string_view problem = NameProblem(std::string_view(name, length));
  std::string text(problem);
  if (problem == kNameNotForWindows) text = text + " (" + kWindowsNameRule + ")";
  return Result(std::move(text));
}

EMSCRIPTEN_KEEPALIVE const char* rv_number(const char* text) {
  uint32_t value = 0;
  const bool ok = ParseStrictNumber(text, &value);
  return Result(std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"value\":" + std::to_string(value) + "}");
}

}  // extern "C"
