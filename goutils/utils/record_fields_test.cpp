/*
 * Checks tag lookup, reads, writes and their failures against two record types whose tables come
 * from MakeRecordField. Each test makes its own object and calls the public functions, and most
 * writes are confirmed on the member itself, without relying on the read path. One table serves
 * all objects of a type, since it holds member pointers and not object addresses.
 */
#include "goutils/utils/record_fields.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace {

// Both bases are needed: the field functions receive an rt::Object and cast it back to Row, and
// the lookup finds the table through IRecordFields.
class Row : public rt::Object, public IRecordFields {
 public:
  const RecordFieldTable& RecordFields() const override {
    // Built on the first call and never deleted, so the reference handed out stays valid. Row
    // order matters to the tag test: Flag stands before Flag2 and both carry loadflag.
    static const RecordFieldTable* table = new RecordFieldTable{
        MakeRecordField("Name", &Row::name, {{"json", "name"}}),
        MakeRecordField("Empty", &Row::small, {{"type", ""}}),
        MakeRecordField("Flag", &Row::flag, {{"json", "flag"}, {"type", "loadflag"}}),
        MakeRecordField("Flag2", &Row::flag2, {{"type", "loadflag"}}),
        MakeRecordField("Rate", &Row::rate),
        MakeRecordField("Extra", &Row::extra),
    };
    return *table;
  }
  std::string name = "n";
  int8_t small = 1;
  int64_t flag = 7;
  bool flag2 = false;
  double rate = 0.5;
  rt::Any extra;
};

// An object that does not offer IRecordFields, so it counts as no record.
class NotARecord : public rt::Object {};

TEST(RecordFieldsTest, FieldNameByTag) {
  auto row = std::make_shared<Row>();
  EXPECT_EQ(GetObjectFieldNameByTag(row, "type", {"x", "loadflag"}), "Flag");
  EXPECT_EQ(GetObjectFieldNameByTag(row, "json", {"name"}), "Name");
  EXPECT_EQ(GetObjectFieldNameByTag(row, "type", {""}), "");  // empty tag values never match
  EXPECT_EQ(GetObjectFieldNameByTag(row, "type", {}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(std::make_shared<NotARecord>(), "type", {"loadflag"}), "");
  // A map entry with the same key and text is not a tag.
  EXPECT_EQ(GetObjectFieldNameByTag(rt::Map{{"type", "loadflag"}}, "type", {"loadflag"}), "");
}

TEST(RecordFieldsTest, GetAndSetByName) {
  auto row = std::make_shared<Row>();
  // The int64_t member is answered as the plain int kind, while the int8_t member below keeps its
  // width and is compared with an I8 value.
  EXPECT_EQ(GetObjectVal(row, "Flag", -1), rt::Any(7));
  EXPECT_EQ(GetObjectVal(row, "Empty", -1), rt::Any::I8(1));
  EXPECT_EQ(GetObjectVal(row, "Nope", -1), rt::Any(-1));
  EXPECT_EQ(GetObjectVal(rt::Any(3), "Flag", -1), rt::Any(-1));

  // An empty error converts to false, so EXPECT_FALSE means that the write succeeded.
  EXPECT_FALSE(SetObjectVal(row, "Flag", 42));
  EXPECT_FALSE(SetObjectVal(row, "Name", "x"));
  EXPECT_FALSE(SetObjectVal(row, "Flag2", true));
  EXPECT_FALSE(SetObjectVal(row, "Rate", 1.25));
  EXPECT_FALSE(SetObjectVal(row, "Extra", rt::List{1}));
  // The kind need not match the member: an unsigned 100 passes the range check of int8_t, which
  // ends at 127.
  EXPECT_FALSE(SetObjectVal(row, "Empty", rt::Any::U8(100)));
  EXPECT_EQ(row->flag, 42);
  EXPECT_EQ(row->name, "x");
  EXPECT_TRUE(row->flag2);
  EXPECT_EQ(row->rate, 1.25);
  EXPECT_EQ(row->extra, rt::Any(rt::List{1}));
  EXPECT_EQ(row->small, 100);
}

// The members differ in width and kind. The kInt64 expected for l relies on a platform where long
// has 64 bits.
class Kinds : public rt::Object, public IRecordFields {
 public:
  const RecordFieldTable& RecordFields() const override {
    static const RecordFieldTable* table = new RecordFieldTable{
        MakeRecordField("I", &Kinds::i),     MakeRecordField("L", &Kinds::l),
        MakeRecordField("U32", &Kinds::u32), MakeRecordField("U16", &Kinds::u16),
        MakeRecordField("F", &Kinds::f),     MakeRecordField("At", &Kinds::at),
        MakeRecordField("Any", &Kinds::any), MakeRecordField("B", &Kinds::b),
    };
    return *table;
  }
  int i = 0;
  long l = 0;
  uint32_t u32 = 0;
  uint16_t u16 = 0;
  float f = 0;
  rt::Time at;
  rt::Any any;
  bool b = false;
};

TEST(RecordFieldsTest, MemberKindsByWidthAndTimeMembers) {
  auto rec = std::make_shared<Kinds>();
  std::vector<rt::Kind> kinds;
  // No member is read here; the kinds were fixed from the member types when the table was built.
  for (const RecordField& f : rec->RecordFields()) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<rt::Kind>{rt::Kind::kInt32, rt::Kind::kInt64, rt::Kind::kUint32,
                                          rt::Kind::kUint16, rt::Kind::kFloat32, rt::Kind::kTime,
                                          rt::Kind::kNone, rt::Kind::kBool}));

  rt::Time t = rt::Time::Date(2024, 3, 5, 7, 8, 9, 0, rt::Zone::UTC());
  EXPECT_FALSE(SetObjectVal(rec, "At", t));
  EXPECT_EQ(rec->at, t);
  EXPECT_EQ(GetObjectVal(rec, "At", 0), rt::Any(t));
  // A time member accepts only time values; text that looks like a time is not parsed.
  EXPECT_THROW(SetObjectVal(rec, "At", "2024-03-05 07:08:09"), rt::Fault);
}

TEST(RecordFieldsTest, SetErrorsAndFaults) {
  auto row = std::make_shared<Row>();
  EXPECT_EQ(SetObjectVal(rt::Map{{"Flag", 1}}, "Flag", 1).Message(), "obj必须为结构体指针");
  EXPECT_EQ(SetObjectVal(std::make_shared<NotARecord>(), "Flag", 1).Message(),
            "obj必须为结构体指针");
  EXPECT_EQ(SetObjectVal(row, "Nope", 1).Message(), "obj找不对对应的字段[Nope]");
  // Values that do not fit are caller errors: faults, the field unchanged.
  EXPECT_THROW(SetObjectVal(row, "Flag", "12"), rt::Fault);
  // 300 is an integer but lies above 127, so the range check faults before the assignment and
  // small stays 1.
  EXPECT_THROW(SetObjectVal(row, "Empty", 300), rt::Fault);
  EXPECT_THROW(SetObjectVal(row, "Name", 1), rt::Fault);
  EXPECT_EQ(row->flag, 7);
  EXPECT_EQ(row->small, 1);
}

}  // namespace
}  // namespace utils
