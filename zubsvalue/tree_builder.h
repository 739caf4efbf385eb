// Pieces the binary readers (MessagePack, BSON) build trees with; private to
// this package.
//
//   TreeBuilder  direct access to a node's lists and scalar, so a reader can
//                reserve room and store without the setters' checks;
//   TextSource   texts cut from the input: slices of the input itself with
//                the share flag, else copies packed into shared blocks;
//   ObjectFill   the pairs of one object being read, where a repeated key
//                replaces the earlier value in its place (SetKeyValue's
//                rule) without searching every earlier key.
//
//   internal::TextSource texts(input, share);
//   node->set_payload(texts.Take(bytes));      // bytes lies inside input
//
// Thread safety: one reader at a time uses each object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "zubsvalue/node.h"

namespace zubsvalue::internal {

class TreeBuilder {
 public:
  static std::vector<strkv>& Pairs(ZubValue* n) { return n->fobject_.strkvs; }
  static std::vector<ValueRef>& Elements(ZubValue* n) { return n->farr_; }
  // REQUIRES: an ordinary node of kind 4 to 7 (the eight scalar bytes).
  static void SetScalar(ZubValue* n, uint64_t bits) { n->scalar_ = bits; }
  // REQUIRES: an ordinary node.
  static void SetPayload(ZubValue* n, Text t) { n->payload_ = std::move(t); }
};

class TextSource {
 public:
  TextSource(std::string_view input, bool share) : input_(input), share_(share) {}
  TextSource(const TextSource&) = delete;
  TextSource& operator=(const TextSource&) = delete;

  // The bytes as a text. REQUIRES: `bytes` lies inside the input.
  Text Take(std::string_view bytes);

 private:
  Text Copy(std::string_view bytes);

  const std::string_view input_;
  const bool share_;
  Text borrowed_;  // the whole input, taken at the first shared text
  Text block_;     // the current block of copied texts
  char* block_data_ = nullptr;
  size_t block_used_ = 0;
};

class ObjectFill {
 public:
  // REQUIRES: `obj` is an object that holds no pairs yet.
  explicit ObjectFill(ZubValue* obj) : pairs_(TreeBuilder::Pairs(obj)) {}
  ObjectFill(const ObjectFill&) = delete;
  ObjectFill& operator=(const ObjectFill&) = delete;

  // Appends the pair, or replaces the value of the pair that has the key
  // already.
  void Set(std::string_view key, ValueRef v);

 private:
  // Up to this many pairs a key is looked for in order, and only when a
  // filter of 128 bits says it may be there; past it, in a hash table of
  // pair positions.
  static constexpr size_t kLinear = 32;

  void Insert(size_t pos);  // the pair at pos into table_
  void Rehash(size_t size);

  std::vector<strkv>& pairs_;
  uint64_t filter_[2] = {0, 0};
  std::vector<uint32_t> table_;  // pair position + 1, 0 for a free slot
};

}  // namespace zubsvalue::internal
