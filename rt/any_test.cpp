/*
 * Checks the key rule and the typed reads of rt::Any. A hash set shows which values fall together
 * as one key, unhashable kinds must raise a fault on insertion, and nested lists compare by
 * content while a read of the wrong kind throws. The first test keeps filling one set, so each
 * expected size builds on the inserts before it.
 */
#include "rt/any.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "rt/fault.h"

namespace {

TEST(AnyTest, KeysAreSameOnlyWithSameKindAndValue) {
  std::unordered_set<rt::Any> keys;
  keys.insert(rt::Any::I32(1));
  keys.insert(1);
  keys.insert(rt::Any::I64(1));
  keys.insert(rt::Any::U8(1));
  keys.insert(1u);
  keys.insert(1.0);
  EXPECT_EQ(keys.size(), 6u);  // six kinds of "1", six keys

  keys.insert(std::string("ab"));
  keys.insert("ab");
  keys.insert(std::string_view("ab"));
  EXPECT_EQ(keys.size(), 7u);  // equal texts are one key

  auto a = std::make_shared<rt::Object>();
  auto b = std::make_shared<rt::Object>();
  keys.insert(a);
  keys.insert(b);
  keys.insert(a);
  EXPECT_EQ(keys.size(), 9u);  // objects by identity

  // Both spellings give the none kind, which is a usable key like the others, so the pair adds one
  // entry.
  keys.insert(nullptr);
  keys.insert(rt::Any());
  EXPECT_EQ(keys.size(), 10u);
}

TEST(AnyTest, UnhashableKindsFaultAsKeys) {
  std::unordered_set<rt::Any> keys;
  for (const rt::Any& bad : {rt::Any::FromBytes("x"), rt::Any(rt::List{1}), rt::Any(rt::Map{{"a", 1}})}) {
    EXPECT_THROW(keys.insert(bad), rt::Fault) << bad.TypeName();
  }
  // The fault must come before the set changes.
  EXPECT_TRUE(keys.empty());
}

TEST(AnyTest, DeepEqualityAndTypedReads) {
  rt::Any list = rt::List{1, "a", rt::Map{{"k", rt::List{2.5}}}};
  EXPECT_EQ(list, (rt::Any(rt::List{1, "a", rt::Map{{"k", rt::List{2.5}}}})));
  EXPECT_FALSE(list == rt::Any(rt::List{1, "a"}));
  EXPECT_FALSE(rt::Any::FromBytes("a") == rt::Any("a"));  // bytes are not text

  EXPECT_EQ(rt::Any::I8(-3).AsInt(), -3);
  EXPECT_EQ(rt::Any::U16(65535).AsUint(), 65535u);
  // The float is kept widened to double, so narrowing it again gives the starting value.
  EXPECT_FLOAT_EQ(static_cast<float>(rt::Any(0.1f).AsFloat()), 0.1f);
  EXPECT_EQ(rt::Any(rt::kSecond).AsDuration(), rt::kSecond);
  EXPECT_THROW(rt::Any("x").AsInt(), rt::Fault);
  EXPECT_THROW(rt::Any(1).AsText(), rt::Fault);
  EXPECT_EQ(rt::Any().AsObject(), nullptr);

  rt::Error err = rt::Error::New("e");
  rt::Any held = err;
  EXPECT_EQ(held.AsError(), err);
  EXPECT_TRUE(rt::Any(rt::Error()).IsNone());
  EXPECT_EQ(held.TypeName(), "error");
  EXPECT_EQ(rt::Any::I32(1).TypeName(), "int32");
}

}  // namespace
