// YAML reader of value trees (ZubValue::LoadFromYaml): a small,
// line-oriented subset of YAML.
//
// The subset: block mappings ("key: value", "key:" opening a nested block)
// and block sequences ("- item", "- key: value" opening a mapping whose keys
// align two columns after the dash) nested by indentation in spaces; plain
// scalars typed as true/false, numbers (every number, integers included, is
// a KindDouble; so are inf and nan) or texts kept exactly as written (quotes
// and backslashes included); "#" comment lines and " #" trailing comments;
// anchors ("&name"), aliases ("*name", a deep copy) and merge keys
// ("<<: *name"). Since each alias copies its anchor, a few lines could
// otherwise ask for billions of nodes: the copies one read makes may hold
// at most kAliasNodesPerLine nodes per line read so far (plus
// kAliasNodesSlack), and at most kAliasBytesPerByte bytes of nodes and
// keys per byte read so far (plus kAliasBytesSlack); an alias beyond either
// fails the read. An anchor with nothing after it ("key: &name") names the
// block of deeper lines that follows. Flow collections ("[1, 2]", "{a: 1}")
// read as empty texts; quoting, escapes, multi-line scalars, document
// markers and tags are not part of it. Lines shorter than two bytes are
// skipped; tabs end the indentation and stay in the content. A dedent never
// leaves the caller's node: lines after it still go into it.
//
// Every failure is "无效的Yaml格式：%s" with the offending line content (for a
// list line, the text after the dash); the node keeps what was read before.
//
//   zubsvalue::ValueRef conf = zubsvalue::NewObject(false);
//   rt::Error err = conf->LoadFromYaml("db:\n  port: 3306\nnames:\n  - a\n  - b\n");
//
// Thread safety: parsers come from a process-wide pool that any thread may
// use; a parser, its text and its target tree belong to one read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

class ValueCache;

namespace internal {

class TextSource;

// The bounds of what aliases and merges may copy (see above). The bytes of
// a copy are its node records and pair entries with their keys (texts are
// shared with the anchor, not copied).
inline constexpr int64_t kAliasNodesPerLine = 64;
inline constexpr int64_t kAliasNodesSlack = 100000;
inline constexpr int64_t kAliasBytesPerByte = 16;
inline constexpr int64_t kAliasBytesSlack = int64_t{8} << 20;

// An open node of the read: a line's value that later, deeper lines fill.
struct yamlNode {
  bool isMapArrayNode = false;  // a list item holding a mapping, or its first pair
  int spaceCount = -1;          // indentation of the line that opened it; -1 for the root
  ValueRef v;
};

// The state of one read.
class yamlParser {
 public:
  // Set by a list item that opens a mapping, cleared by the next mapping
  // line; while set, the reference indentation is 2 deeper.
  bool ifFirstObjEle = false;
  int lastSpaceCount = -1;  // indentation of the previous handled line
  ZubValue* root = nullptr;
  ValueCache* fparentCache = nullptr;  // slab of new nodes and copies
  std::string_view parseData;
  std::vector<yamlNode> fParsingValues;                        // open nodes, the root at the bottom
  std::vector<std::pair<std::string, ValueRef>> useageValues;  // anchors

  // Reads parseData into the nodes on the stack; the first failure.
  rt::Error parse();

 private:
  // Each answers false after setting err_.
  bool parseLine(std::string_view line, int indent);
  bool parseArray(std::string_view after_dash, int indent);
  bool parseObject(std::string_view content, int indent);
  enum class Merge { kNone, kMerged, kFailed };
  Merge mergeObject(ZubValue* container, std::string_view key, std::string_view value,
                    std::string_view content);
  void parseStringValue(ZubValue* node, std::string_view text, bool anchors);

  bool Fail(std::string_view text);
  // Takes the nodes an alias of `anchor` copies (`skip_root`: its pairs
  // only) from the bound; false (after Fail) beyond it.
  bool TakeCopy(const ZubValue* anchor, bool skip_root, std::string_view content);
  int Reference() const;  // lastSpaceCount, 2 deeper for a list item's mapping
  void Push(bool map_array, int indent, ValueRef v);
  void Register(std::string_view name, ValueRef v);
  ZubValue* Anchor(std::string_view name) const;

  rt::Error err_;
  TextSource* texts_ = nullptr;  // of the read under way
  std::string_view line_;        // the current line as failures show it
  int64_t lines_ = 0;            // lines read into the tree
  int64_t read_ = 0;             // bytes of the text up to the end of the current line
  int64_t copied_ = 0;           // nodes copied by aliases and merges
  int64_t copied_bytes_ = 0;     // and their bytes
};

// A parser from the pool (or a new one with room for 32 stack entries and
// 32 anchors), and back: every reference dropped, stack and anchors emptied.
yamlParser* newyamParser();
void freeyamlParser(yamlParser* p);

}  // namespace internal
}  // namespace zubsvalue
