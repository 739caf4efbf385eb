// SuperValue operations over many children: copies, merges, field lists,
// walks, and the value comparison behind FindByChild.
#include <algorithm>
#include <utility>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "MyProj/wrapper/sv_convert.h"
#include "MyProj/wrapper/sv_text_lists.h"
#include "ZubCommonLib/tdatetime.h"
#include "dedure/strmap.h"
#include "goutils/utils/timefn.h"

namespace wrapper {

using zubsvalue::ValueRef;
using zubsvalue::ZubValue;

// ---- Splitting (sv_text_lists.h) ----

namespace internal {

// The pieces are views into `text`, so they must not outlive the buffer behind it. A text with n
// separators gives n + 1 pieces, empty ones included: "a;;b" gives "a", "" and "b". An empty text
// gives one empty piece, so the result always has a back().
std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// One empty piece at the end is dropped, so "a;b;" names two fields and an empty text names none.
// Empty pieces elsewhere stay: "a;;" gives "a" and "".
std::vector<std::string_view> NameList(std::string_view text) {
  std::vector<std::string_view> names = SplitAll(text, ';');
  if (names.back().empty()) names.pop_back();
  return names;
}

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // A non-blank byte exists by now, so the search from the end finds one too. For " fid " the ends
  // are 1 and 3, and 3 - 1 + 1 = 3 bytes are kept.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace internal

namespace {

// Owns its key text and holds the node through a ValueRef, so an entry stays usable after the
// parent it was read from is cleared.
struct Child {
  std::string key;
  ValueRef node;
};

// The children of a node, taken before a copy changes either tree (the two
// may be one).
std::vector<Child> ChildrenOf(const ZubValue* n) {
  std::vector<Child> out;
  if (n == nullptr) return out;
  const int64_t count = n->Count();
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const zubsvalue::ItemRef it = n->Items(i);
    out.push_back({std::string(it.key), it.value});
  }
  return out;
}

// Compares whole names byte for byte, so "id" does not pick "userid".
bool Listed(const std::vector<std::string_view>& names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// Sorts with a caller's ordering callback. Built on std::merge, which stays
// within its ranges whatever the callback answers, so an inconsistent
// ordering gives some order, never a read out of bounds.
template <class T, class Less>
void MergeSort(std::vector<T>& v, Less less) {
  // T needs a default constructor for this buffer. With zero or one entry the loop below does not
  // run.
  std::vector<T> buf(v.size());
  // Works bottom-up: each pass merges neighbouring sorted runs of `width` entries into buf and
  // swaps. Five entries take passes of width 1, 2 and 4; at width 2 the last run starts at 4 with
  // mid and hi both cut to 5, so it is carried over alone. It must still be written, since the
  // swap makes buf the data.
  for (size_t width = 1; width < v.size(); width *= 2) {
    for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, v.size());
      const size_t hi = std::min(lo + 2 * width, v.size());
      // The entries are moved while they are written to buf; the ordering takes them by const
      // reference, so comparing moves nothing. Where neither entry goes first, std::merge takes
      // the one from the left run, which keeps their earlier order.
      std::merge(std::make_move_iterator(v.begin() + lo), std::make_move_iterator(v.begin() + mid),
                 std::make_move_iterator(v.begin() + mid), std::make_move_iterator(v.begin() + hi),
                 buf.begin() + lo, less);
    }
    v.swap(buf);
  }
}

}  // namespace

// ---- Copies and merges ----

SuperValue SuperValue::CloneCache(bool pool) const {
  if (!rec_) return SuperValue();
  ZubValue* n = Val();
  // The same `pool` goes to the cloned node and to the handle that wraps it, so the handle's cache
  // flag agrees with how its node was made.
  return SuperValue(n ? n->Clone(pool) : nullptr, pool);
}

void SuperValue::Merge(const SuperValue& src) const {
  ZubValue* n = Val();
  if (n == nullptr) return;
  // The choice is made per pair of children present on both sides. Two objects are merged deeper;
  // any other pair takes the source's value, so arrays are not joined: "b":[2] merged with "b":[1]
  // ends as [1].
  n->MergeWith(src.Val(), [](std::string_view, ZubValue* here, ZubValue* there) {
    const bool objects =
        here->Type() == zubsvalue::KindObject && there->Type() == zubsvalue::KindObject;
    return objects ? zubsvalue::MergeOpMerge : zubsvalue::MergeOpReplace;
  });
}

void SuperValue::MergeWith(const SuperValue& src, const SVMergeFunc& fn) const {
  ZubValue* n = Val();
  if (n == nullptr) return;
  // Without a callback the choice is left to the node's own MergeWith, not to the object rule used
  // by Merge.
  if (!fn) {
    n->MergeWith(src.Val(), nullptr);
    return;
  }
  n->MergeWith(src.Val(), [&fn](std::string_view path, ZubValue* here, ZubValue* there) {
    // The callback's answer is handed on by number without a range check, so the values of the two
    // MergeOp enums have to stay in step.
    return static_cast<zubsvalue::MergeOp>(fn(path, NewSVFromVal(here), NewSVFromVal(there)));
  });
}

int64_t SuperValue::CopyFromCache(const SuperValue& src, bool pool) const {
  ZubValue* n = Val();
  const ZubValue* s = src.Val();
  if (n == nullptr || s == nullptr) return 0;
  // Must come before Clear(): when a handle is copied onto itself, clearing would take away the
  // children still to be cloned.
  const std::vector<Child> children = ChildrenOf(s);
  // An array source replaces the whole content, whatever the target held, and an empty array
  // leaves it empty. Other sources set their keys one by one and leave the target's other keys
  // alone: {"a":1,"b":0} with {"b":2,"c":3} gives a=1, b=2, c=3.
  if (s->Type() == zubsvalue::KindArray) {
    if (n->Count() > 0) n->Clear();
    for (size_t i = 0; i < children.size(); ++i) {
      n->SetIndexValue(static_cast<int64_t>(i), children[i].node->Clone(pool));
    }
  } else {
    for (const Child& c : children) n->SetKeyValue(c.key, c.node->Clone(pool));
  }
  // Counts the source's children, overwritten keys included, not the growth of the target.
  return static_cast<int64_t>(children.size());
}

int64_t SuperValue::CopyFromIfNotExists(const SuperValue& src) const {
  ZubValue* n = Val();
  if (n == nullptr) return 0;
  int64_t copied = 0;
  for (const Child& c : ChildrenOf(src.Val())) {
    // Presence decides, not content: a key that is there with an empty or null value is kept and
    // not counted.
    if (n->ValueByName(c.key) != nullptr) continue;
    n->SetKeyValue(c.key, c.node->Clone(true));
    ++copied;
  }
  return copied;
}

int64_t SuperValue::CopyFromRef(const SuperValue& src) const {
  ZubValue* n = Val();
  if (n == nullptr) return 0;
  const std::vector<Child> children = ChildrenOf(src.Val());
  // Attaches the source's own nodes without cloning, so a later change inside a shared child shows
  // in both trees. CopyFromCache is the way to get separate ones.
  for (const Child& c : children) n->SetKeyValue(c.key, c.node);
  return static_cast<int64_t>(children.size());
}

int64_t SuperValue::CopyFromStrMap(const dedure::StrMap& m) const {
  // Without this check a handle that has no node would still report the size of the map.
  if (Val() == nullptr) return 0;
  for (const auto& [k, v] : m) SetKeyValue(k, v);
  return static_cast<int64_t>(m.Len());
}

int64_t SuperValue::Write2StrMap(dedure::StrMap& m) const {
  const std::vector<Child> children = ChildrenOf(Val());
  // Map values are texts, so a nested object or array is stored as its indented JSON and a number
  // as its digits.
  for (const Child& c : children) m.Set(c.key, zubvalueToStr(c.node.get(), {}));
  return static_cast<int64_t>(children.size());
}

int64_t SuperValue::CopyFromURLString(std::string_view text) const {
  if (Val() == nullptr) return 0;
  int64_t set = 0;
  for (std::string_view item : internal::SplitAll(text, '&')) {
    // The first '=' splits, so "a=b=c" gives the key "a" and the value "b=c". A piece without '='
    // is a key with an empty value.
    const size_t eq = item.find('=');
    const std::string_view raw_key = eq == std::string_view::npos ? item : item.substr(0, eq);
    const std::string_view raw_val =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // A malformed escape leaves the empty text.
    const std::string key = dedure::QueryUnescape(raw_key).value;
    // Tested after unescaping, so a key with a malformed escape is skipped just like the empty
    // piece between two '&'.
    if (key.empty()) continue;
    SetKeyValues(key, dedure::QueryUnescape(raw_val).value);
    ++set;
  }
  return set;
}

// ---- Field lists ----

int64_t SuperValue::CopyFromByFields(const SuperValue& src, std::string_view fields) const {
  ZubValue* n = Val();
  const ZubValue* s = src.Val();
  if (n == nullptr || s == nullptr) return 0;
  int64_t copied = 0;
  // An item is "target=source", or one name for both. From {"id":7,"name":"n"}, " fid
  // =id;name;missing" sets fid and name and returns 2.
  for (std::string_view item : internal::SplitAll(fields, ';')) {
    const size_t eq = item.find('=');
    const std::string_view dst =
        internal::TrimBlanks(eq == std::string_view::npos ? item : item.substr(0, eq));
    if (dst.empty()) continue;
    // Blanks are trimmed from the target name; a source name after '=' is looked up exactly as
    // written.
    const std::string_view from = eq == std::string_view::npos ? dst : item.substr(eq + 1);
    ZubValue* child = s->ValueByName(from);
    if (child == nullptr) continue;
    // The child is attached as it is, so both trees then share the node.
    n->SetKeyValue(dst, child);
    ++copied;
  }
  return copied;
}

int64_t SuperValue::RenameByFields(std::string_view fields) const {
  ZubValue* n = Val();
  if (n == nullptr) return 0;
  int64_t renamed = 0;
  // The left name is the existing field and the right one its new name, while in CopyFromByFields
  // the left name is the one being written.
  for (std::string_view item : internal::SplitAll(fields, ';')) {
    const size_t eq = item.find('=');
    const std::string_view old_name =
        internal::TrimBlanks(eq == std::string_view::npos ? item : item.substr(0, eq));
    if (old_name.empty()) continue;
    const std::string_view new_name = eq == std::string_view::npos ? old_name : item.substr(eq + 1);
    // Held by reference, so the node survives the removal of its old pair.
    const ValueRef child = n->ValueByName(old_name);
    if (!child) continue;
    // Setting and then removing the same key would delete the field, so an equal pair changes
    // nothing but still counts as renamed.
    if (new_name != old_name) {
      const std::string old_key(old_name);  // the item may not outlive the pair it names
      // The new pair is added before the old one goes, so the field moves to the end:
      // {"fid":7,"name":"n"} becomes {"name":"n","id":7}.
      n->SetKeyValue(new_name, child);
      n->RemoveKey(old_key);
    }
    ++renamed;
  }
  return renamed;
}

int64_t SuperValue::RemoveFields(std::string_view fields) const {
  ZubValue* n = Val();
  if (n == nullptr) return 0;
  int64_t names = 0;
  for (std::string_view part : internal::SplitAll(fields, ';')) {
    for (std::string_view name : internal::SplitAll(part, ',')) {
      if (name.empty()) continue;
      // Counts the names listed, whether or not the field exists: "a,,b;c;" gives 3 even without a
      // field c.
      ++names;
      n->RemoveKey(name);  // objects only
    }
  }
  return names;
}

int64_t SuperValue::RangeFields(std::string_view names, const RangeFunc& fn) const {
  const ValueRef keep = ValRef();  // a callback may Clear this handle
  ZubValue* n = keep.get();
  const std::vector<std::string_view> list = internal::NameList(names);
  if (n == nullptr || list.empty() || !fn) return 0;
  int64_t calls = 0;
  // Follows the order of the children, not of the list, and reads Count() again each round because
  // the callback may change the node.
  for (int64_t i = 0; i < n->Count(); ++i) {
    const zubsvalue::ItemRef it = n->Items(i);
    if (!Listed(list, it.key)) continue;
    // Counted before the call, so the call that stops the walk is included.
    ++calls;
    if (!fn(std::string(it.key), NewSVFromVal(it.value))) break;
  }
  return calls;
}

int64_t SuperValue::RangeFieldsStrV(std::string_view names, const RangeStrFunc& fn) const {
  // The lambda below is always callable, so RangeFields could not notice an empty `fn` inside it.
  if (!fn) return 0;
  return RangeFields(names, [&fn](const std::string& key, const SuperValue& child) {
    return fn(key, child.Val()->StringDef({}));
  });
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view names) const {
  // Uses SplitAll and not NameList, so a closing ';' adds a piece that no field fills: "a;b;" has
  // 3 pieces and at most one visit each for a and b.
  const size_t pieces = internal::SplitAll(names, ';').size();
  bool empty_met = false;
  const int64_t visited =
      RangeFieldsStrV(names, [&empty_met](const std::string&, const std::string& text) {
        empty_met = text.empty();
        return !empty_met;
      });
  // Fewer visits than pieces means a listed field is missing. The walk stops early just when
  // empty_met is set, so a short count cannot come from a filled field.
  return empty_met || static_cast<size_t>(visited) < pieces;
}

bool SuperValue::IfAllFieldsIsEmpty(std::string_view names) const {
  bool filled_met = false;
  // Missing fields are not visited and so count as empty: {"a":"","c":"x"} with "a;b" gives true.
  // The first filled text settles the answer and ends the walk.
  RangeFieldsStrV(names, [&filled_met](const std::string&, const std::string& text) {
    filled_met = !text.empty();
    return !filled_met;
  });
  return !filled_met;
}

// ---- Walks ----

int64_t SuperValue::Range(const RangeFunc& fn) const {
  const ValueRef keep = ValRef();
  ZubValue* n = keep.get();
  if (n == nullptr) return 0;
  for (int64_t i = 0; i < n->Count(); ++i) {
    const zubsvalue::ItemRef it = n->Items(i);
    // The result is the index of the child that stopped the walk; a full walk returns the count,
    // so the two can be told apart. Without a callback the method just counts.
    if (fn && !fn(std::string(it.key), NewSVFromVal(it.value))) return i;
  }
  return n->Count();
}

void SuperValue::SortAndRange(const RangeFunc& filter, const LessFunc& less,
                              const RangeFunc& visit) const {
  const ValueRef keep = ValRef();
  ZubValue* n = keep.get();
  if (n == nullptr) return;
  // The entries are gathered before any visit, so a visitor that changes the node does not disturb
  // the walk over `kept`.
  std::vector<SKV> kept;
  for (int64_t i = 0; i < n->Count(); ++i) {
    const zubsvalue::ItemRef it = n->Items(i);
    SKV e{std::string(it.key), NewSVFromVal(it.value)};
    if (filter && !filter(e.Key, e.Val)) continue;
    kept.push_back(std::move(e));
  }
  if (less) {
    MergeSort(kept,
              [&less](const SKV& a, const SKV& b) { return less(a.Key, a.Val, b.Key, b.Val); });
  }
  if (!visit) return;
  for (const SKV& e : kept) {
    if (!visit(e.Key, e.Val)) return;
  }
}

// ---- Comparison ----

namespace internal {

// Returns the first direct child whose value under `path` passes, not the value itself. `n` must
// exist, while `fn` has to accept null, which is what a child without that path yields.
ZubValue* FindChildWhere(ZubValue* n, std::string_view path,
                         const std::function<bool(const ZubValue*)>& fn) {
  const std::vector<std::string_view> segs = SplitAll(path, '.');
  for (int64_t i = 0; i < n->Count(); ++i) {
    ZubValue* child = n->ValueByIndex(i);
    if (fn(child->ValueByPath(segs))) return child;
  }
  return nullptr;
}

// The node must exist, here and in the two helpers below. A number compares by its text, so the
// node 5 equals "5".
bool EqText(const ZubValue* node, std::string_view s) { return node->StringDef({}) == s; }

bool EqTime(const ZubValue* node, const rt::Time& t) {
  // A node without a time reading gives the zero time, so it equals a zero `t`.
  return zubvalueToDateTime(node, rt::Time()) == t;
}

bool EqHandle(const ZubValue* node, const SuperValue& h) {
  const ZubValue* other = h.Val();
  return other != nullptr && node->StringDef({}) == other->StringDef({});
}

}  // namespace internal

rt::Time zubvalueToDateTime(const ZubValue* node, const rt::Time& def) {
  if (node == nullptr) return def;
  switch (node->Type()) {
    case zubsvalue::KindString:
    case zubsvalue::KindEscapedString: {
      const rt::Zone zone = def.zone().kind == rt::ZoneKind::kUnset ? rt::Zone::UTC() : def.zone();
      return utils::TryStrToTime(node->StringDef({}), zone, def);
    }
    case zubsvalue::KindDateTime:
      return zubcommonlib::TDateTime(node->DateTimeDef(-1.0)).ToTime();
    default:
      return def;
  }
}

bool zubvalueEqV(const ZubValue* node, const rt::Any& v) {
  // Comes before the null check below because none is the one value a missing node equals.
  if (v.IsNone()) return node == nullptr;
  if (node == nullptr) return false;
  if (v.IsSigned()) return node->IntDef(0) == v.AsInt();
  if (v.IsUnsigned()) return node->IntDef(0) == static_cast<int64_t>(v.AsUint());
  switch (v.kind()) {
    case rt::Kind::kFloat32:
      // Compared in 32 bits: 0.1 rounded to float and widened again differs from the double 0.1.
      return node->FloatDef(0) == static_cast<float>(v.AsFloat());
    case rt::Kind::kFloat64:
      return node->DoubleDef(0) == v.AsFloat();
    case rt::Kind::kText:
      return internal::EqText(node, v.AsText());
    case rt::Kind::kBool:
      return node->BoolDef(false) == v.AsBool();
    case rt::Kind::kTime:
      return internal::EqTime(node, v.AsTime());
    default:
      break;
  }
  // A handle is not covered by the switch and is recognised by its stored type; other stored types
  // end in false.
  if (v.As<SVRecord>()) return internal::EqHandle(node, SuperValue::FromAny(v));
  return false;
}

}  // namespace wrapper
