// The YAML subset reader: line by line, a stack of open nodes chosen by
// indentation.
#include "zubsvalue/yaml_reader.h"

#include <memory>
#include <mutex>

#include "ZubCommonLib/fastnum.h"
#include "rt/fmt.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/tree_builder.h"

namespace zubsvalue {
namespace internal {
namespace {

// Parsers kept for reuse; more are freed.
constexpr size_t kMaxPooled = 16;
constexpr size_t kInitialRoom = 32;

struct ParserPool {
  std::mutex mu;
  std::vector<yamlParser*> idle;  // guarded by mu
};

ParserPool& Pool() {
  static ParserPool* pool = new ParserPool;  // never destroyed
  return *pool;
}

// The reader's trim set: blanks, line feeds and carriage returns (not tabs).
bool IsTrimByte(char c) { return c == ' ' || c == '\n' || c == '\r'; }

std::string_view spaceTrim(std::string_view s) {
  while (!s.empty() && IsTrimByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimByte(s.back())) s.remove_suffix(1);
  return s;
}

struct KeyValue {
  std::string_view key;
  std::string_view value;
  bool pair = false;
};

// splitKv: "key: value" and "key:" are pairs; a text without a ':' followed
// by a blank or the end (a URL, "12:30") is a key alone.
KeyValue splitKv(std::string_view text) {
  text = spaceTrim(text);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}, false};
  if (colon + 1 == text.size()) return {spaceTrim(text.substr(0, colon)), {}, true};
  if (text[colon + 1] == ' ') {
    return {spaceTrim(text.substr(0, colon)), spaceTrim(text.substr(colon + 2)), true};
  }
  return {text, {}, false};
}

// content.find(" #"), looking for the rarer "#" first.
size_t FindCommentMark(std::string_view content) {
  for (size_t at = content.find('#', 1); at != std::string_view::npos;
       at = content.find('#', at + 1)) {
    if (content[at - 1] == ' ') return at - 1;
  }
  return std::string_view::npos;
}

bool IsContainer(const ZubValue* n) { return n->Type() == KindObject || n->Type() == KindArray; }

// Whether ParseFloat may accept the text: after an optional "-" it begins
// with a digit, a "+" or the first letter of inf or nan. Other texts are
// refused without building the parser's error.
bool MayBeNumber(std::string_view t) {
  const size_t i = !t.empty() && t[0] == '-' ? 1 : 0;
  if (i >= t.size()) return false;
  const char c = t[i];
  return (c >= '0' && c <= '9') || c == '+' || c == 'i' || c == 'I' || c == 'n' || c == 'N';
}

}  // namespace

yamlParser* newyamParser() {
  ParserPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.idle.empty()) {
      yamlParser* p = pool.idle.back();
      pool.idle.pop_back();
      return p;
    }
  }
  auto* p = new yamlParser;
  p->fParsingValues.reserve(kInitialRoom);
  p->useageValues.reserve(kInitialRoom);
  return p;
}

void freeyamlParser(yamlParser* p) {
  if (p == nullptr) return;
  p->fParsingValues.clear();
  p->useageValues.clear();
  p->root = nullptr;
  p->fparentCache = nullptr;
  p->parseData = {};
  p->ifFirstObjEle = false;
  p->lastSpaceCount = -1;
  ParserPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (pool.idle.size() < kMaxPooled) {
      pool.idle.push_back(p);
      return;
    }
  }
  delete p;
}

bool yamlParser::Fail(std::string_view text) {
  err_ = rt::Errorf("无效的Yaml格式：%s", std::string(text));
  return false;
}

namespace {

// What a copy of a subtree holds: its nodes, and the bytes of their records
// and of the pair entries and keys (texts are shared, not copied).
struct CopySize {
  int64_t nodes = 0;
  int64_t bytes = 0;
};

// The copy of the subtree (`skip_root`: of its pairs or elements only),
// counted until it passes either cap.
CopySize CountCopy(const ZubValue* n, bool skip_root, int64_t node_cap, int64_t byte_cap) {
  CopySize size;
  std::vector<const ZubValue*> todo{n};
  bool root = skip_root;
  while (!todo.empty() && size.nodes <= node_cap && size.bytes <= byte_cap) {
    const ZubValue* v = todo.back();
    todo.pop_back();
    if (v == nullptr) continue;
    if (!root) {
      ++size.nodes;
      size.bytes += static_cast<int64_t>(sizeof(ZubValue));
    }
    root = false;
    if (v->Type() == KindObject) {
      for (const strkv& kv : v->fobject().strkvs) {
        size.bytes += static_cast<int64_t>(sizeof(strkv) + kv.K.size());
        todo.push_back(kv.V.get());
      }
    } else if (v->Type() == KindArray) {
      size.bytes += static_cast<int64_t>(v->farr().size() * sizeof(ValueRef));
      for (const ValueRef& e : v->farr()) todo.push_back(e.get());
    }
  }
  return size;
}

}  // namespace

bool yamlParser::TakeCopy(const ZubValue* anchor, bool skip_root, std::string_view content) {
  const int64_t node_limit = kAliasNodesPerLine * lines_ + kAliasNodesSlack;
  const int64_t byte_limit = kAliasBytesPerByte * read_ + kAliasBytesSlack;
  const CopySize n = CountCopy(anchor, skip_root, node_limit - copied_, byte_limit - copied_bytes_);
  if (copied_ + n.nodes > node_limit) {
    return Fail(rt::Sprintf("%s (别名展开的节点超过%d个)", std::string(content), node_limit));
  }
  if (copied_bytes_ + n.bytes > byte_limit) {
    return Fail(rt::Sprintf("%s (别名展开的数据超过%d字节)", std::string(content), byte_limit));
  }
  copied_ += n.nodes;
  copied_bytes_ += n.bytes;
  return true;
}

int yamlParser::Reference() const {
  const bool map_item = !fParsingValues.empty() && fParsingValues.back().isMapArrayNode;
  return lastSpaceCount + (ifFirstObjEle && map_item ? 2 : 0);
}

void yamlParser::Push(bool map_array, int indent, ValueRef v) {
  fParsingValues.push_back({map_array, indent, std::move(v)});
}

void yamlParser::Register(std::string_view name, ValueRef v) {
  for (auto& [n, node] : useageValues) {
    if (n == name) {
      node = std::move(v);
      return;
    }
  }
  useageValues.emplace_back(std::string(name), std::move(v));
}

ZubValue* yamlParser::Anchor(std::string_view name) const {
  for (const auto& [n, node] : useageValues) {
    if (n == name) return node.get();
  }
  return nullptr;
}

rt::Error yamlParser::parse() {
  err_ = {};
  lastSpaceCount = -1;
  // The bounds are those of this read (the parser may have served others).
  line_ = {};
  lines_ = 0;
  read_ = 0;
  copied_ = 0;
  copied_bytes_ = 0;
  // Scalar texts are copies of the input, packed into shared blocks.
  TextSource texts(parseData, false);
  texts_ = &texts;
  std::string_view rest = parseData;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    read_ = static_cast<int64_t>(parseData.size() - rest.size());
    if (line.size() < 2) continue;
    int indent = 0;
    while (static_cast<size_t>(indent) < line.size() && line[static_cast<size_t>(indent)] == ' ') {
      ++indent;
    }
    if (!parseLine(line, indent)) break;
  }
  texts_ = nullptr;
  return err_;
}

bool yamlParser::parseLine(std::string_view line, int indent) {
  std::string_view content = line.substr(static_cast<size_t>(indent));
  // Blank lines (with a CR LF end, the CR alone) and comments.
  if (content.empty() || content == "\r" || content.front() == '#') return true;
  const size_t comment = FindCommentMark(content);
  if (comment != std::string_view::npos && comment >= 2) content = content.substr(0, comment);

  // Close the nodes this line no longer belongs to; the root stays open.
  const int ref = Reference();
  if (indent < ref) {
    for (int i = 0; i < 2 && fParsingValues.size() > 1; ++i) fParsingValues.pop_back();
    while (fParsingValues.size() > 1 && fParsingValues.back().spaceCount >= indent) {
      fParsingValues.pop_back();
    }
  } else if (indent == ref && fParsingValues.size() > 1) {
    fParsingValues.pop_back();
  }

  ++lines_;
  const bool list = content.front() == '-';
  line_ = list ? content.substr(1) : content;
  const bool ok = list ? parseArray(line_, indent) : parseObject(content, indent);
  lastSpaceCount = indent;
  return ok && !err_;  // a scalar's alias may have failed the read
}

yamlParser::Merge yamlParser::mergeObject(ZubValue* container, std::string_view key,
                                          std::string_view value, std::string_view content) {
  if (key != "<<") return Merge::kNone;
  if (value.empty()) {
    Fail(content);
    return Merge::kFailed;
  }
  if (value.front() != '*') return Merge::kNone;
  const std::string_view name = value.substr(1, value.find(' ') - 1);
  const ZubValue* anchor = Anchor(name);
  if (anchor == nullptr || anchor->Type() != KindObject) return Merge::kNone;
  if (!TakeCopy(anchor, true, content)) return Merge::kFailed;
  container->AddFrom(anchor, fparentCache);
  return Merge::kMerged;
}

bool yamlParser::parseObject(std::string_view content, int indent) {
  ZubValue* const container = fParsingValues.back().v.get();  // held by the stack
  const int ref = Reference();
  ifFirstObjEle = false;
  const KeyValue kv = splitKv(content);

  if (indent == ref) {  // a sibling of the previous line
    if (!kv.pair || kv.key.empty()) return Fail(content);
    const Merge m = mergeObject(container, kv.key, kv.value, content);
    if (m == Merge::kFailed) return false;
    if (m == Merge::kMerged) {
      Push(false, indent, container);
      return true;
    }
    ValueRef child;
    if (kv.value.empty()) {
      child = container->SetKeyCached(kv.key, KindObject, fparentCache);
    } else {
      child = container->SetKeyCached(kv.key, KindString, fparentCache);
      parseStringValue(child.get(), kv.value, true);
    }
    Push(false, indent, std::move(child));
    return true;
  }

  if (indent > ref) {  // deeper than the previous line
    if (kv.key.empty()) {
      // ": text" continues a scalar.
      if (IsContainer(container)) return Fail(content);
      std::string text = container->StringDef({});
      text += " :";
      text += kv.value;
      container->SetString(std::string_view(text));
      return true;
    }
    if (container->Type() != KindObject) container->Reset(KindObject);
    const Merge m = mergeObject(container, kv.key, kv.value, content);
    if (m == Merge::kFailed) return false;
    if (m == Merge::kMerged) {
      Push(false, indent, container);
      return true;
    }
    ValueRef child;
    if (kv.value.empty()) {
      child = container->SetKeyCached(kv.key, KindObject, fparentCache);
    } else if (kv.value.front() == '&') {
      // "key: &name rest": the child is registered under the name.
      const size_t blank = kv.value.find(' ');
      const std::string_view name =
          kv.value.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1);
      const std::string_view rest =
          blank == std::string_view::npos ? std::string_view() : spaceTrim(kv.value.substr(blank));
      if (rest.empty()) {
        child = container->SetKeyCached(kv.key, KindObject, fparentCache);
      } else {
        child = container->SetKeyCached(kv.key, KindString, fparentCache);
        parseStringValue(child.get(), rest, false);
      }
      Register(name, child);
    } else if (kv.value.front() == '*') {
      const ZubValue* anchor = Anchor(kv.value.substr(1));
      if (anchor != nullptr) {
        if (!TakeCopy(anchor, false, content)) return false;
        child = anchor->clone(fparentCache);
        container->SetKeyValue(kv.key, child);
      } else {
        child = container->SetKeyCached(kv.key, KindString, fparentCache);
        child->SetString(texts_->Take(kv.value));
      }
    } else {
      child = container->SetKeyCached(kv.key, KindString, fparentCache);
      parseStringValue(child.get(), kv.value, true);
    }
    Push(false, indent, std::move(child));
    return true;
  }

  // Shallower than the previous line.
  if (!kv.pair || kv.key.empty() || container->Type() != KindObject) return Fail(content);
  ValueRef child;
  if (kv.value.empty()) {
    child = container->SetKeyCached(kv.key, KindObject, fparentCache);
  } else {
    const Merge m = mergeObject(container, kv.key, kv.value, content);
    if (m == Merge::kFailed) return false;
    if (m == Merge::kMerged) {
      Push(false, indent, container);
      return true;
    }
    child = container->SetKeyCached(kv.key, KindString, fparentCache);
    parseStringValue(child.get(), kv.value, true);
  }
  Push(false, indent, std::move(child));
  return true;
}

bool yamlParser::parseArray(std::string_view after_dash, int indent) {
  // "-5" at the level of the previous line is no list item.
  if (!after_dash.empty() && after_dash.front() != ' ' && lastSpaceCount >= indent) {
    return Fail(after_dash);
  }
  const std::string_view t = spaceTrim(after_dash);
  ZubValue* const container = fParsingValues.back().v.get();  // held by the stack
  if (container->Type() == KindObject) {
    // A list under a key: the key's empty object becomes the list. An
    // object that holds members is not thrown away for it.
    if (container->Count() > 0) return Fail(after_dash);
    container->Reset(KindArray);
  }
  if (container->Type() != KindArray) {
    // A list line under a scalar continues the scalar.
    if (!t.empty()) {
      std::string text = container->StringDef({});
      text += ' ';
      text += t;
      container->SetString(std::string_view(text));
    }
    return true;
  }

  const ValueRef elem = container->SetIndexCached(container->Count(),
                                                  t.empty() ? KindArray : KindString, fparentCache);
  Push(false, indent, elem);
  if (t.empty()) return true;
  const KeyValue kv = splitKv(t);
  if (!kv.pair) {
    parseStringValue(elem.get(), t, true);
    return true;
  }
  if (kv.key.empty()) return Fail(after_dash);
  // "- key: value" opens a mapping; its keys align two columns deeper.
  elem->Reset(KindObject);
  fParsingValues.back().isMapArrayNode = true;
  ifFirstObjEle = true;
  ValueRef child;
  if (kv.value.empty()) {
    child = elem->SetKeyCached(kv.key, KindNull, fparentCache);
  } else {
    child = elem->SetKeyCached(kv.key, KindString, fparentCache);
    parseStringValue(child.get(), kv.value, true);
  }
  Push(true, indent, std::move(child));
  return true;
}

void yamlParser::parseStringValue(ZubValue* node, std::string_view text, bool anchors) {
  if (text == "true" || text == "false") {
    node->Reset(text == "true" ? KindTrue : KindFalse);
    return;
  }
  if (MayBeNumber(text)) {
    const rt::FloatResult f = zubcommonlib::ParseFloat(text);
    if (!f.err) {
      node->Reset(KindDouble);
      node->SetDouble(f.value);
      return;
    }
  }
  if (text.size() >= 2 && ((text.front() == '{' && text.back() == '}') ||
                           (text.front() == '[' && text.back() == ']'))) {
    return;  // flow collections are not read
  }
  if (!text.empty() && text.front() == '&' && anchors) {
    const size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
      // "key: &name" at the end of its line names the block of deeper
      // lines that follows, as an empty object until they fill it.
      if (text.size() == 1) {
        node->SetString(std::string_view());
        return;
      }
      node->Reset(KindObject);
      Register(text.substr(1), ValueRef(node));
      return;
    }
    Register(text.substr(1, blank - 1), ValueRef(node));
    const std::string_view rest = spaceTrim(text.substr(blank));
    if (rest.empty()) {
      node->SetString(std::string_view());
    } else {
      parseStringValue(node, rest, false);
    }
    return;
  }
  if (!text.empty() && text.front() == '*') {
    const size_t blank = text.find(' ');
    const ZubValue* anchor = Anchor(
        text.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1));
    if (anchor != nullptr && anchor != node) {
      if (TakeCopy(anchor, false, line_)) node->CopyFrom(anchor, fparentCache);
      return;
    }
  }
  node->SetString(texts_->Take(text));
}

}  // namespace internal

rt::Error ZubValue::LoadFromYaml(std::string_view bytes) {
  Clear();
  size_t start = 0;
  while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\t' ||
                                  bytes[start] == '\r' || bytes[start] == '\n')) {
    ++start;
  }
  if (start == bytes.size()) return {};
  const std::string_view text = bytes.substr(start);

  // A shared node cannot change: read into a throwaway node so that the
  // caller still learns whether the text was readable.
  ValueRef target(this);
  if (ReadOnly()) target = GetValueFrom(nullptr, KindNull);
  target->Reset(text.front() == '-' ? KindArray : KindObject);

  internal::yamlParser* p = internal::newyamParser();
  p->parseData = text;
  p->root = target.get();
  p->fparentCache = target->ValueCache();
  p->fParsingValues.push_back({false, -1, target});
  const rt::Error err = p->parse();
  internal::freeyamlParser(p);
  return err;
}

}  // namespace zubsvalue
