#include "dedure/bytes_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "rt/fault.h"

namespace dedure {
namespace {

// The fault text raised by `fn`, or "" when it returns normally.
std::string FaultText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const rt::Fault& f) {
    return f.what();
  }
  return "";
}

TEST(BytesBuilderTest, Appends) {
  BytesBuilder b;
  EXPECT_EQ(b.Len(), 0u);
  b.AppendStr("a");
  b.WriteString("bc");
  b.WriteByte('\0');
  b.Appendf("[%s|%d|%v]", "x", 7, nullptr);
  EXPECT_EQ(b.String(), std::string("abc\0[x|7|<nil>]", 15));
  EXPECT_EQ(b.Len(), 15u);
  EXPECT_EQ(b.Bytes(), b.String());
}

TEST(BytesBuilderTest, WriteThroughCopyFaults) {
  BytesBuilder zero;
  BytesBuilder zero_copy = zero;  // never written: copies are independent builders
  zero_copy.AppendStr("z");
  zero.AppendStr("y");
  EXPECT_EQ(zero.String(), "y");
  EXPECT_EQ(zero_copy.String(), "z");

  BytesBuilder owner;
  owner.AppendStr("abc");
  BytesBuilder copy = owner;
  EXPECT_EQ(copy.String(), "abc");  // reading a copy is fine
  EXPECT_EQ(FaultText([&] { copy.WriteByte('x'); }), kCopiedBuilderFault);
  EXPECT_EQ(FaultText([&] { copy.Appendf("%d", 1); }), kCopiedBuilderFault);
  EXPECT_EQ(copy.String(), "abc");
  owner.AppendStr("d");  // the original stays usable
  EXPECT_EQ(owner.String(), "abcd");

  BytesBuilder assigned;
  assigned = owner;
  EXPECT_EQ(FaultText([&] { assigned.AppendStr("x"); }), kCopiedBuilderFault);
}

TEST(BytesBuilderTest, MoveHandsOverOwnership) {
  BytesBuilder a;
  a.AppendStr("ab");
  BytesBuilder b = std::move(a);
  EXPECT_EQ(FaultText([&] { b.AppendStr("c"); }), "");
  EXPECT_EQ(b.String(), "abc");
  a.AppendStr("new");  // NOLINT(bugprone-use-after-move): the source is a zero builder again
  EXPECT_EQ(a.String(), "new");

  BytesBuilder c;
  c = std::move(b);
  EXPECT_EQ(FaultText([&] { c.WriteByte('d'); }), "");
  EXPECT_EQ(c.String(), "abcd");
}

}  // namespace
}  // namespace dedure
