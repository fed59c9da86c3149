// The JSON lines of -j: the objects each run prints for the worked image
// and tree, each checked against the schema kept beside the tests
// (tests/report.schema.json); and the report's own veto on a commit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ApiFunc/ApiFunc.h"
#include "pack/target.h"
#include "pack/pack.h"
#include "unpack/examine.h"
#include "platform/platform.h"
#include "test_util.h"

namespace {

using Strings = std::vector<std::string>;

// A JSON value, as much of it as the schema and the lines use.
struct TJson {
  // The kind says which of the fields below holds the value; the rest keep their defaults, so a
  // value read as null has every field zero or empty.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  // Set by the reader when a number has no fraction or exponent; the schema's "integer" type tests
  // this flag rather than the numeric value.
  bool integer = false;
  double number = 0;
  std::string text;
  std::vector<TJson> items;
  // Get scans these in order and returns the first match; the reader refuses a repeated key, so a
  // read object never holds two members with one key.
  std::vector<std::pair<std::string, TJson>> members;  // in their order

  // Returns null when the key is absent, which is also every lookup on a value that is not an
  // object, since its members stay empty.
  const TJson* Get(const std::string& key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  // Every field but `integer` is compared, so 1 and 1.0 are equal here; the schema's "const" and
  // "enum" checks rely on this equality.
  bool operator==(const TJson& o) const {
    return kind == o.kind && boolean == o.boolean && number == o.number && text == o.text && items == o.items &&
           members == o.members;
  }
};

// A strict reader of one JSON text: false on anything RFC 8259 does not
// allow, a duplicate key or text after the value included.
class TJsonReader {
 public:
  // Only a view of the text is kept, so the text must outlive the reader; reading starts at offset
  // 0.
  explicit TJsonReader(std::string_view text) : s_(text) {}

  // One value, then nothing but white space: for "{...} x" the position stops before "x", short of
  // the end, and the read fails.
  bool ReadAll(TJson* out) {
    if (!Value(out, 0)) return false;
    Space();
    return at_ == s_.size();
  }

 private:
  // Only the four characters JSON counts as white space are skipped.
  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  // Skips white space before testing, so callers can expect a punctuation mark wherever JSON
  // allows space before it; the position moves only on a match.
  bool Take(char c) {
    Space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Unlike Take, this matches at the current position without skipping space, and moves only when
  // the whole word matches.
  bool Word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  // Encodes one code point as 1 to 4 bytes. Example: 0xE9 gives C3 A9; 0x1F600 gives F0, 9F (bits
  // 12 to 17), 98 (bits 6 to 11), 80. The largest value a surrogate pair yields is 0x10FFFF, which
  // fits the 4-byte form.
  static void PutUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // Reads exactly four hex digits of either case; fewer than four characters left, or any non-hex
  // one, fails the whole read, so where the position stops then does not matter.
  bool Hex4(uint32_t* v) {
    if (at_ + 4 > s_.size()) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[at_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = *v * 16 + static_cast<uint32_t>(d);
    }
    return true;
  }
  // Expects an opening quote after optional space and appends the decoded characters to `out`;
  // text that ends before the closing quote fails.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      // JSON requires characters below 0x20 to be escaped, so a raw 0x01 inside a string makes the
      // line unreadable.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      // Parallel tables: the escape at index k of kFrom decodes to kTo[k]; for example 'n' sits at
      // index 5 and gives a newline. Any other letter after a backslash fails.
      static const std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
        *out += kTo[k];
      } else if (e == 'u') {
        uint32_t v;
        if (!Hex4(&v)) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          uint32_t low;
          if (!Word("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
          v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          return false;
        }
        PutUtf8(*out, v);
      } else {
        return false;
      }
    }
    return false;
  }
  // An optional minus, then digits with no leading zero before another digit: "0" and "-0" pass,
  // "01" fails.
  bool Number(TJson* out) {
    const size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ >= s_.size() || !isdigit(static_cast<unsigned char>(s_[at_]))) return false;
    if (s_[at_] == '0' && at_ + 1 < s_.size() && isdigit(static_cast<unsigned char>(s_[at_ + 1]))) return false;
    while (at_ < s_.size() && isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
    out->integer = true;
    // A '.', 'e' or 'E' after the digits marks the number as not an integer; every following
    // character from the set is consumed and the span goes to stod.
    if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == 'e' || s_[at_] == 'E')) {
      out->integer = false;
      while (at_ < s_.size() && strchr("0123456789.eE+-", s_[at_]) != nullptr) ++at_;
    }
    out->kind = TJson::kNumber;
    out->number = std::stod(std::string(s_.substr(start, at_ - start)));
    return true;
  }
  // `depth` counts nesting; past 32 levels the read fails, which bounds the recursion on deeply
  // nested input.
  bool Value(TJson* out, int depth) {
    if (depth > 32) return false;
    Space();
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      out->kind = TJson::kObject;
      if (Take('}')) return true;
      do {
        std::string key;
        TJson v;
        // The duplicate test runs after the value is read and before the member is appended, so
        // {"a": 1, "a": 2} fails on the second "a".
        if (!String(&key) || !Take(':') || !Value(&v, depth + 1) || out->Get(key) != nullptr) return false;
        out->members.emplace_back(std::move(key), std::move(v));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      ++at_;
      out->kind = TJson::kArray;
      if (Take(']')) return true;
      do {
        out->items.emplace_back();
        // The slot is appended before it is filled, so the recursive read writes into the vector
        // in place; a trailing comma fails because Number rejects ']'.
        if (!Value(&out->items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      out->kind = TJson::kString;
      return String(&out->text);
    }
    // Word consumes nothing on a mismatch, so "false" is tried from the same position after "true"
    // fails.
    if (Word("true") || Word("false")) {
      out->kind = TJson::kBool;
      // Of the two words only "true" ends in "ue"; "false" ends in "se".
      out->boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
      return true;
    }
    // "null" leaves the kind at its default, kNull.
    if (Word("null")) return true;
    // Anything else must be a number, and Number fails on any character but '-' or a digit.
    return Number(out);
  }

  // The whole text being read; `at_` below is the offset of the next unread character.
  std::string_view s_;
  size_t at_ = 0;
};

// Whether `v` meets `schema`, in the subset of JSON Schema the schema file
// names.
bool Meets(const TJson& v, const TJson& schema) {
  // Exactly one alternative must match; zero or two matches fail. The checks below still apply to
  // the same value afterwards.
  if (const TJson* one = schema.Get("oneOf")) {
    int met = 0;
    for (const TJson& s : one->items) met += Meets(v, s) ? 1 : 0;
    if (met != 1) return false;
  }
  // Only "object", "string" and "integer" constrain the kind; any other type name passes every
  // value.
  if (const TJson* type = schema.Get("type")) {
    const std::string& t = type->text;
    if ((t == "object" && v.kind != TJson::kObject) || (t == "string" && v.kind != TJson::kString) ||
        (t == "integer" && !(v.kind == TJson::kNumber && v.integer)))
      return false;
  }
  // Uses TJson equality, so the value must match in kind and content.
  if (const TJson* c = schema.Get("const"); c != nullptr && !(v == *c)) return false;
  if (const TJson* e = schema.Get("enum")) {
    bool found = false;
    for (const TJson& x : e->items) found = found || v == x;
    if (!found) return false;
  }
  // Applies only to numbers; a non-number is not refused by "minimum".
  if (const TJson* min = schema.Get("minimum"); min != nullptr && v.kind == TJson::kNumber && v.number < min->number)
    return false;
  // Each listed key must be present, whatever its value.
  if (const TJson* required = schema.Get("required"))
    for (const TJson& key : required->items)
      if (v.Get(key.text) == nullptr) return false;
  // Each member of `v` that has a schema is checked recursively; a member without one fails only
  // when "additionalProperties" is the boolean false.
  if (const TJson* props = schema.Get("properties")) {
    const TJson* extra = schema.Get("additionalProperties");
    for (const auto& [key, value] : v.members) {
      const TJson* p = props->Get(key);
      if (p == nullptr ? extra != nullptr && extra->kind == TJson::kBool && !extra->boolean : !Meets(value, *p))
        return false;
    }
  }
  return true;
}

// Read and parsed once on first use and kept for the process; a schema that fails to parse is
// reported in whichever test first calls this.
const TJson& Schema() {
  static const TJson schema = [] {
    TJson s;
    const std::string text = ReadFile(std::string(RIVLET_SOURCE_DIR) + "/tests/report.schema.json");
    EXPECT_TRUE(TJsonReader(text).ReadAll(&s)) << "the schema is no JSON";
    return s;
  }();
  return schema;
}

// Proves the reader and the schema checker reject what they must before the later tests trust them
// to judge the tool's output.
TEST(JsonTest, TheReaderAndTheSchemaTellGoodFromBad) {
  // The checker itself: lines a script must reject are rejected.
  struct Case {
    const char* line;
    bool json;
    bool meets;
  } cases[] = {
      {R"({"rivlet": 1, "mode": "list"})", true, true},
      {R"({"rivlet": 2, "mode": "list"})", true, false},
      {R"({"rivlet": 1, "mode": "copy"})", true, false},
      {R"({"type": "entry", "path": "a\u0001\"b", "kind": "file", "size": 1, "position": 2})", true, true},
      {R"({"type": "entry", "path": "a", "kind": "file", "size": -1, "position": 2})", true, false},
      {R"({"type": "entry", "path": "a", "kind": "link", "size": 1})", true, false},
      {R"({"type": "entry", "path": "a", "kind": "file", "size": 1, "colour": 2})", true, false},
      {R"({"type": "finding", "severity": "note", "kind": "k", "message": "m"})", true, false},
      {R"({"type": "total", "files": 0, "folders": 1, "bytes": 0})", true, false},
      {R"({"type": "verdict", "verdict": "same"})", true, true},
      {R"({"type": "verdict", "verdict": "same"} x)", false, false},
      {R"({"type": "entry", "path": "a)" "\x01" R"("})", false, false},
      {R"({"a": 1, "a": 2})", false, false},
      {R"({"path": "\ud800"})", false, false},
  };
  // The schema is consulted only for lines that parse; an unreadable line has no value to check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TJson v;
    EXPECT_EQ(TJsonReader(c.line).ReadAll(&v), c.json);
    if (c.json) {
      EXPECT_EQ(Meets(v, Schema()), c.meets);
    }
  }
}

// The worked image and tree, with a name in Cyrillic, one with an emoji and
// a quote (a name Windows does not allow: a warning when packing), and one
// in accented Latin.
TEST(JsonTest, EachRunPrintsItsObjects) {
  // One scratch directory holds the tree, the image and the changed copy, and each run starts
  // there, so the arguments are relative names.
  ScratchDir dir;
  MakeWorkedTree(dir / "tree");
  WriteFile(dir / "image.bin", WorkedImage());
  // The copy differs in three ways: a.txt grows from 5 to 6 bytes, bb.bin is gone and d22 gains a
  // 1-byte file, giving 6 + 0 + 1 = 7 bytes and 3 differences.
  std::string changed = dir / "changed";
  MakeWorkedTree(changed);
  WriteFile(changed + "/a.txt", "hello!");
  RemoveTree(changed + "/bb.bin");
  WriteFile(changed + "/d22/\xC3\xBC", "x");
  struct Case {
    Strings args;
    int status;
    Strings lines;
  } cases[] = {
      {{"-l", "image.bin", "-j"},
       0,
       {R"({"rivlet": 1, "mode": "list"})",
        R"({"type": "entry", "path": "", "kind": "folder", "size": 52, "position": 172})",
        R"({"type": "entry", "path": "a.txt", "kind": "file", "size": 5, "position": 276})",
        R"({"type": "entry", "path": "bb.bin", "kind": "file", "size": 4, "position": 300})",
        R"({"type": "entry", "path": "d1/", "kind": "folder", "size": 28, "position": 224})",
        R"({"type": "entry", "path": "d1/x", "kind": "file", "size": 0, "position": 328})",
        R"({"type": "entry", "path": "d1/e/", "kind": "folder", "size": 12, "position": 252})",
        R"({"type": "entry", "path": "d22/", "kind": "folder", "size": 12, "position": 264})",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 9, "image": 356})"}},
      {{"-c", "image.bin", "-j", "-s", "300"},
       1,
       {R"({"rivlet": 1, "mode": "check"})",
        R"({"type": "finding", "severity": "error", "kind": "image ends on past the limit", "message": "image ends on [0x164] past the limit [0x12C]", "position": 356})",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 9, "image": 356, "limit": 300, "over": 56})"}},
      {{"changed", "image.bin", "-d", "-j", "-s", "400"},
       1,
       {R"({"rivlet": 1, "mode": "compare"})",
        R"({"type": "entry", "path": "a.txt", "kind": "file", "size": 6, "change": "changed", "was": 5})",
        R"({"type": "entry", "path": "bb.bin", "kind": "file", "size": 4, "change": "removed"})",
        "{\"type\": \"entry\", \"path\": \"d22/\xC3\xBC\", \"kind\": \"file\", \"size\": 1, \"change\": \"added\"}",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 7, "image": 344, "limit": 400, "free": 56})",
        R"({"type": "verdict", "verdict": "differences", "differences": 3})"}},
      {{"changed", "image.bin", "-d", "-j", "-q"},
       1,
       {R"({"rivlet": 1, "mode": "compare"})",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 7, "image": 344})",
        R"({"type": "verdict", "verdict": "differences", "differences": 3})"}},
      {{"tree", "image.bin", "-d", "-j"},
       0,
       {R"({"rivlet": 1, "mode": "compare"})",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 9, "image": 356})",
        R"({"type": "verdict", "verdict": "same"})"}},
      {{"out", "image.bin", "-j", "-q"},
       0,
       {R"({"rivlet": 1, "mode": "unpack"})",
        R"({"type": "total", "files": 3, "folders": 4, "bytes": 9, "image": 356})"}},
  };
  // Worked numbers: the limit 300 is 0x12C and the image ends at 356 (0x164), 56 over; the changed
  // tree packs to 344, leaving 400 - 344 = 56 free.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolResult r = RunTool(c.args, dir.path());
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(r.status, c.status);
    // Beyond matching the expected text, every printed line is reparsed and checked against the
    // schema, so an expectation that broke the schema would also fail.
    for (const std::string& line : r.lines) {
      TJson v;
      ASSERT_TRUE(TJsonReader(line).ReadAll(&v)) << line;
      EXPECT_TRUE(Meets(v, Schema())) << line;
    }
  }
}

#ifndef _WIN32
// A pack with a warning, and a name no console shows as it stands: the
// JSON holds it as it is, escaped where JSON wants it, never as '?'.
TEST(JsonTest, APackGivesItsWarningAndEveryNameAsItIs) {
  ScratchDir dir;
  MakeWorkedTree(dir / "tree");
  MakeDirs(dir / "tree/\xD0\x9C\xD0\xB5\xD0\xBB\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xB8");
  const std::string name = "\xF0\x9F\x98\x80\"q\x01.txt";  // an emoji, a quote, a control character
  WriteFile(dir / "tree/\xD0\x9C\xD0\xB5\xD0\xBB\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xB8/" + name, "ring");
  // Packs the tree into a new image; the name with the quote draws the Windows warning, yet the
  // run still ends with status 0.
  const ToolResult r = RunTool({"tree", "new.img", "-p", "-j"}, dir.path());
  const std::string escaped = "\xD0\x9C\xD0\xB5\xD0\xBB\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xB8/\xF0\x9F\x98\x80\\\"q\\u0001.txt";
  const Strings expected = {
      R"({"rivlet": 1, "mode": "pack"})",
      R"({"type": "finding", "severity": "warning", "kind": "name not allowed on Windows", "message": "[)" + escaped +
          R"(] name not allowed on Windows", "path": ")" + escaped + "\"}",
      R"({"type": "entry", "path": "", "kind": "folder", "size": 80, "position": 44})",
      R"({"type": "entry", "path": "a.txt", "kind": "file", "size": 5, "position": 188})",
      R"({"type": "entry", "path": "bb.bin", "kind": "file", "size": 4, "position": 212})",
      R"({"type": "entry", "path": "d1/", "kind": "folder", "size": 28, "position": 124})",
      R"({"type": "entry", "path": "d1/x", "kind": "file", "size": 0, "position": 240})",
      R"({"type": "entry", "path": "d1/e/", "kind": "folder", "size": 12, "position": 152})",
      R"({"type": "entry", "path": "d22/", "kind": "folder", "size": 12, "position": 164})",
      "{\"type\": \"entry\", \"path\": \"\xD0\x9C\xD0\xB5\xD0\xBB\xD0\xBE\xD0\xB4\xD0\xB8\xD0\xB8/\", \"kind\": "
      "\"folder\", \"size\": 12, \"position\": 176}",
      R"({"type": "entry", "path": ")" + escaped + R"(", "kind": "file", "size": 4, "position": 256})",
  };
  EXPECT_EQ(r.lines, expected);
  EXPECT_EQ(r.status, 0);
  for (const std::string& line : r.lines) {
    TJson v;
    ASSERT_TRUE(TJsonReader(line).ReadAll(&v)) << line;
    EXPECT_TRUE(Meets(v, Schema())) << line;
  }
  // Searches the whole output, not just the parsed lines, so no name anywhere was replaced by a
  // placeholder.
  EXPECT_EQ(r.out.find('?'), std::string::npos);
}
#endif

// A finding is its message and its values: the line and the JSON fields
// are made from them, never read back off the line. The path stays whole
// whatever brackets it holds (shortened as every line shortens it); the
// position is the first number shown in brackets.
TEST(JsonTest, FindingsKeepTheirValues) {
  // 300 bytes is over the 256 a path may show, so the split path is shortened to its first 126 and
  // last 127 bytes around "...".
  const std::string longPath(300, 'a');
  const std::string_view head = std::string_view(longPath).substr(0, 100);
  const std::string_view tail = std::string_view(longPath).substr(100);
  struct Case {
    TMsg id;
    TFacts facts;
    TSeverity severity;
    std::string message;
    const char* kind;
    std::string path;
    bool hasPosition;
    uint64_t position;
  } cases[] = {
      {TMsg::kCannotOpenFile, {.path = "a] on [0x0]/b", .reason = "No such file"}, TSeverity::kError,
       "cannot open file [a] on [0x0]/b]: No such file", "cannot open file", "a] on [0x0]/b", false, 0},
      {TMsg::kNameWarnedOn, {.path = "x", .n = {0x1A}, .text = kNameNotForWindows}, TSeverity::kWarning,
       "[x] name not allowed on Windows on [0x1A]", "name not allowed on Windows on", "x", true, 0x1A},
      {TMsg::kImageEndsPastLimit, {.n = {0x164, 0x12C}}, TSeverity::kError,
       "image ends on [0x164] past the limit [0x12C]", "image ends on past the limit", "", true, 0x164},
      // A field that should be another value is placed where it stands.
      {TMsg::kShouldBe, {.n = {0x3, 0x2, 0x1C}, .text = "version"}, TSeverity::kError,
       "version [0x3] should be [0x2] on [0x1C]", "version should be on", "", true, 0x1C},
      {TMsg::kUnsafeName, {.path = "..", .n = {0x10154}}, TSeverity::kError,
       "unsafe name skipped [..] on [0x10154]", "unsafe name skipped on", "..", true, 0x10154},
      {TMsg::kImageHeaderOn, {.n = {0x10000}}, TSeverity::kHint,
       "image header on [0x10000], use -f 0x10000", "image header on", "", true, 0x10000},
      {TMsg::kNumberOutOfRange, {.path = "0x1000000000000000000"}, TSeverity::kError,
       "number out of range [0x1000000000000000000]", "number out of range", "0x1000000000000000000", false, 0},
      {TMsg::kNeedsValue, {.text = "-s"}, TSeverity::kError, "-s needs a value", "-s needs a value", "", false, 0},
      {TMsg::kIncorrectFilesize, {}, TSeverity::kError, "incorrect filesize", "incorrect filesize", "", false, 0},
      {TMsg::kCannotReadFile, {.path = head, .name = tail}, TSeverity::kError,
       "cannot read file [" + ShortPath(longPath) + "]", "cannot read file", ShortPath(longPath), false, 0},
  };
  // Eight cases are errors; the warning and the hint do not count, which the error total checks.
  TReport report;
  for (const Case& c : cases) Record(report, c.id, c.facts);
  // A printed line that is not a finding must add nothing to the findings, which the size check
  // below depends on.
  PrintLine(report, "; Offset data [0xD8]");  // a progress line: no finding
  ASSERT_EQ(report.findings.size(), std::size(cases));
  EXPECT_EQ(report.errors, 8u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].message);
    const TFinding& f = report.findings[i];
    EXPECT_EQ(SeverityOf(f.id), cases[i].severity);
    EXPECT_EQ(MessageOf(f), cases[i].message);
    EXPECT_EQ(KindOf(f), cases[i].kind);
    EXPECT_EQ(f.path, cases[i].path);
    uint64_t position = 0;
    EXPECT_EQ(PositionOf(f, &position), cases[i].hasPosition);
    EXPECT_EQ(position, cases[i].position);
  }
}

// The report alone decides: an error recorded in a report with no printer
// keeps a new image from taking the target's name.
// A finding and the size lines know which of the printed lines are
// theirs, in either format: the page marks them without reading a line.
TEST(JsonTest, EachFindingKnowsItsLine) {
  // A limit of 300 is below the image's 356 bytes, so the check records at least one finding to
  // locate in the output.
  ScratchDir dir;
  const std::string image = dir / "image.bin";
  WriteFile(image, WorkedImage());
  for (const TFormat format : {TFormat::kLines, TFormat::kJson}) {
    SCOPED_TRACE(static_cast<int>(format));
    const TCaptured run =
        Capture([&](TReport& r) { return CheckImage(r, image, 0, 300); }, TEnd::kRunWithSizes, format);
    const Strings lines = Lines(run.lines);
    ASSERT_FALSE(run.report.findings.empty());
    for (const TFinding& f : run.report.findings) {
      // `line` indexes the captured output, so each finding's recorded line must exist and contain
      // its own message.
      ASSERT_LT(f.line, lines.size());
      EXPECT_NE(lines[f.line].find(MessageOf(f)), std::string::npos) << lines[f.line];
    }
    // The size lines are a half-open range [first, end) into the same output and must start with
    // the format's total line.
    const TLines sizes = run.report.sizeLines;
    ASSERT_LT(sizes.first, sizes.end);
    ASSERT_LE(sizes.end, lines.size());
    EXPECT_TRUE(lines[sizes.first].starts_with(format == TFormat::kJson ? "{\"type\": \"total\"" : "; Total "))
        << lines[sizes.first];
  }
  // A pack's warnings about names in other scripts, of files holding every
  // byte value.
  std::string everyByte(256, '\0');
  for (int i = 0; i < 256; ++i) everyByte[i] = static_cast<char>(i);
  // Each folder gets a Thumbs.db holding bytes 0 to 255, and the pack is expected to record
  // exactly one finding per file.
  for (const char* folder : {"\xD0\xA4\xD0\xBE\xD1\x82\xD0\xBE", "\xE5\x86\x99\xE7\x9C\x9F"}) {  // Фото, 写真
    MakeDirs(dir / ("tree/" + std::string(folder)));
    WriteFile(dir / ("tree/" + std::string(folder) + "/Thumbs.db"), everyByte);
  }
  for (const TFormat format : {TFormat::kLines, TFormat::kJson}) {
    SCOPED_TRACE(static_cast<int>(format));
    const TCaptured run = Capture([&](TReport& r) { return PackImage(r, dir / "new.img", dir / "tree/", 0, 0); },
                                  TEnd::kRun, format);
    const Strings lines = Lines(run.lines);
    ASSERT_EQ(run.report.findings.size(), 2u) << run.lines;
    for (const TFinding& f : run.report.findings) {
      EXPECT_EQ(f.id, TMsg::kExplorerFile);
      ASSERT_LT(f.line, lines.size());
      EXPECT_NE(lines[f.line].find(MessageOf(f)), std::string::npos) << lines[f.line];
    }
  }
  // A finding recorded with no printer carries the not-printed marker instead of a line number.
  TReport unprinted;
  Record(unprinted, TMsg::kCannotReadFile, {.path = "x"});
  EXPECT_EQ(unprinted.findings[0].line, TFinding::kNotPrinted);
}

// A commit happens only when the report holds no error; either way no extra file may be left
// beside the target.
TEST(JsonTest, AReportWithAnErrorRefusesTheCommit) {
  ScratchDir dir;
  const std::string target = dir / "image.bin";
  WriteFile(target, WorkedImage());
  for (const bool withError : {true, false}) {
    SCOPED_TRACE(withError);
    TReport report;  // no printer: nothing is printed
    TImageTarget t;
    ASSERT_TRUE(PrepareImageTarget(report, &t, target, 0, 0));
    ASSERT_TRUE(OpenTarget(report, &t, 4));
    // The new content is written to the opened target but not yet committed, so the target keeps
    // the worked image until CommitTarget succeeds.
    ASSERT_TRUE(WriteAt(t.file, 0, "new!", 4));
    if (withError) Record(report, TMsg::kCannotReadFile, {.path = "x"});
    EXPECT_EQ(MayCommit(report), !withError);
    EXPECT_EQ(CommitTarget(&t, &report, 4, true), !withError);
    EXPECT_EQ(ReadFile(target), withError ? WorkedImage() : "new!");
    // The refused commit adds its own finding after the recorded one, naming the target path in
    // its shortened form.
    if (withError) {
      ASSERT_EQ(report.findings.size(), 2u);
      EXPECT_EQ(KindOf(report.findings[1]), "image not written");
      EXPECT_EQ(report.findings[1].path, ShortPath(target));
    }
    EXPECT_EQ(ListTree(dir.path()), Strings{"image.bin"});
  }
}

}  // namespace
