/*
 * Checks the row readers and the record copy against a result held in memory, so no database is
 * needed. MemRows plays the cursor: Next moves a position that starts before the first row, and
 * ReadRow copies out the row at that position. Station is the record being filled; its fields
 * cover the conversion kinds and the ways a column is chosen. The main copy test compares each
 * field with a worked value, and the later ones look at what stays, what is reset and what is
 * refused.
 */
#include "goutils/db-utils/row_values.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "goutils/utils/record_fields.h"

namespace dbutils {
namespace {

// A result held in memory.
class MemRows : public IRows {
 public:
  MemRows(std::vector<ColumnDesc> cols, std::vector<rt::List> rows)
      : cols_(std::move(cols)), rows_(std::move(rows)) {}

  const std::vector<ColumnDesc>& Columns() const override { return cols_; }
  bool Next() override {
    if (closed_) return false;
    // With two rows pos_ goes -1, 0, 1; the third call finds 2 < 2 false and falls through to the
    // end.
    if (pos_ + 1 < static_cast<int>(rows_.size())) {
      ++pos_;
      return true;
    }
    // Parks the position past the last row, so ReadRow then reports an error instead of giving the
    // last row again, and further calls to Next stay false.
    pos_ = static_cast<int>(rows_.size());
    if (fail_at_end_) err_ = rt::Error::New("connection lost");
    return false;
  }
  rt::Error ReadRow(rt::List& values) override {
    // Covers both ends: -1 before the first Next and rows_.size() after the last one.
    if (pos_ < 0 || pos_ >= static_cast<int>(rows_.size())) return rt::Error::New("no row");
    values = rows_[pos_];
    return {};
  }
  rt::Error Err() const override { return err_; }
  rt::Error Close() override {
    closed_ = true;
    return {};
  }

  bool fail_at_end_ = false;  // Next ends with an error instead of the plain end

 private:
  std::vector<ColumnDesc> cols_;
  std::vector<rt::List> rows_;
  // Index of the current row; -1 until Next has succeeded once.
  int pos_ = -1;
  bool closed_ = false;
  rt::Error err_;
};

TEST(RowValuesTest, ReadsRowsAndFirstValues) {
  MemRows rows({{"fid", "INT", 0}, {"Name", "VARCHAR", 50}},
               {{1, rt::Any::FromBytes("a")}, {2, nullptr}});
  // Next has not run, so ReadRow's error has to come through GetRowValues.
  EXPECT_FALSE(GetRowValues(rows).err.Message().empty()) << "no current row yet";
  std::vector<std::string> got;
  while (rows.Next()) {
    auto [cells, err] = GetRowValues(rows);
    ASSERT_FALSE(err);
    ASSERT_EQ(cells.size(), 2u);
    // The byte cell reads as text. The fallback "null" differs from an empty text, so a NULL cell
    // cannot pass for one.
    got.push_back(cells[0].AsString("") + "/" + cells[1].AsString("null"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1/a", "2/null"}));
  EXPECT_EQ(ColumnNames(rows), (std::vector<std::string>{"fid", "Name"}));

  const ColumnDesc* c = FindColumnByName(rows.Columns(), "NAME");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->length, 50);
  // Compares addresses: the answer must point into the result's own columns, not at a copy.
  EXPECT_EQ(FindColumnByName(rows.Columns(), "FID"), &rows.Columns()[0]);
  EXPECT_EQ(FindColumnByName(rows.Columns(), "nam"), nullptr);

  MemRows one({{"n", "BIGINT", 0}}, {{7}});
  // No Next beforehand, since GetRowFirstVal1 steps the cursor itself. The second call below
  // therefore runs past the only row and sees the plain end.
  auto [v, err] = GetRowFirstVal1(one);
  EXPECT_FALSE(err);
  EXPECT_EQ(v, rt::Any(7));
  auto [none, end_err] = GetRowFirstVal1(one);
  EXPECT_TRUE(none.IsNone());
  EXPECT_FALSE(end_err);

  MemRows two({{"a", "INT", 0}, {"b", "INT", 0}}, {{1, 2}});
  auto [v2, err2] = GetRowFirstVal1(two);
  EXPECT_TRUE(v2.IsNone());
  EXPECT_TRUE(err2) << "a row of two columns is a read error";

  MemRows broken({{"n", "INT", 0}}, {});
  // Without rows the very first Next fails, so the error can only reach the caller through Err.
  broken.fail_at_end_ = true;
  auto [v3, err3] = GetRowFirstVal1(broken);
  EXPECT_TRUE(v3.IsNone());
  EXPECT_EQ(err3.Message(), "connection lost") << "an early end is not taken for no row";
}

class Station : public rt::Object, public utils::IRecordFields {
 public:
  const utils::RecordFieldTable& RecordFields() const override {
    using utils::MakeRecordField;
    // Built on the first call and never deleted, so the returned reference stays valid until the
    // process ends. The entries hold member pointers, not addresses within one object, which lets
    // all stations share the table.
    static const utils::RecordFieldTable* table = new utils::RecordFieldTable{
        MakeRecordField("Id", &Station::id, {{"field", "fid"}, {"json", "id"}}),
        MakeRecordField("Name", &Station::name, {{"field", ""}, {"id", "fname"}}),
        MakeRecordField("Small", &Station::small),
        MakeRecordField("Port", &Station::port),
        MakeRecordField("Big", &Station::big),
        MakeRecordField("Height", &Station::height),
        MakeRecordField("Ratio", &Station::ratio),
        MakeRecordField("At", &Station::at),
        MakeRecordField("Online", &Station::online),
        MakeRecordField("Untouched", &Station::untouched),
    };
    return *table;
  }
  int id = -1;
  std::string name = "keep";
  int8_t small = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  double height = 0;
  float ratio = 0;
  rt::Time at;
  bool online = false;
  std::string untouched = "same";
};

TEST(RowValuesTest, AssignObjFromRecByTagsAndKinds) {
  // Fixes the local zone before the time text is converted; tzset makes the C library take up the
  // new value. POSIX reverses the sign, so CST-8 is eight hours east of UTC. The setting stays in
  // force for tests that run later in this process.
  setenv("TZ", "CST-8", 1);
  tzset();
  auto st = std::make_shared<Station>();
  const std::vector<std::string> cols = {"fid",    "fname", "Small", "Port",   "Big",
                                         "Height", "Ratio", "At",    "Online", "Id"};
  const RowValues row = {
      SqlValue{0x1'0000'0007LL},              // narrowed to the int's low 32 bits
      SqlValue{rt::Any::FromBytes("北京")},   // tag "id" when "field" is empty
      SqlValue{300},                          // int8: low 8 bits
      SqlValue{rt::Any::FromBytes("65537")},  // uint16: low 16 bits
      SqlValue{-1},                           // uint64 from a negative number
      SqlValue{rt::Any::FromBytes("12.5")},
      SqlValue{0.25},
      SqlValue{"2024-05-06 07:08:09"},
      SqlValue{rt::Any::FromBytes(std::string(1, '\1'))},
      SqlValue{99},  // "Id" is not the column of Id: its tag names fid
  };
  // A field of an unsupported kind is reported on standard error while the call still succeeds.
  // The exact match also shows that Untouched, which has no column, is passed over silently.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AssignObjFromRec(st, row, cols));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "unkown type:bool\n");
  EXPECT_EQ(st->id, 7);
  EXPECT_EQ(st->name, "北京");
  // 300 is 256 + 44, so the low 8 bits hold 44.
  EXPECT_EQ(st->small, 44);
  // 65537 is 65536 + 1, so the low 16 bits hold 1.
  EXPECT_EQ(st->port, 1);
  // -1 has all 64 bits set, which read as unsigned is the largest value.
  EXPECT_EQ(st->big, UINT64_MAX);
  EXPECT_EQ(st->height, 12.5);
  // 0.25 is exact in binary, so narrowing to float loses nothing and plain equality holds.
  EXPECT_EQ(st->ratio, 0.25f);
  EXPECT_EQ(st->at.Format("2006-01-02 15:04:05"), "2024-05-06 07:08:09");
  EXPECT_FALSE(st->online) << "booleans are not filled";
  EXPECT_EQ(st->untouched, "same");

  // Column names match exactly; unmatched fields keep their values.
  auto st2 = std::make_shared<Station>();
  EXPECT_FALSE(AssignObjFromRec(st2, {SqlValue{5}}, {"FID"}));
  EXPECT_EQ(st2->id, -1);
  // A NULL cell gives the conversion's default.
  EXPECT_FALSE(AssignObjFromRec(st2, {SqlValue{}, SqlValue{}}, {"fid", "fname"}));
  // The column was found, so NULL overwrites the former -1 and "keep"; only a field without a
  // column keeps its value.
  EXPECT_EQ(st2->id, 0);
  EXPECT_EQ(st2->name, "");
  // Fewer cells than column names: the missing cells change nothing.
  EXPECT_FALSE(AssignObjFromRec(st2, {SqlValue{3}}, {"fid", "fname"}));
  EXPECT_EQ(st2->id, 3);

  // Neither a number nor a map offers record fields, even when the map has a matching key.
  EXPECT_EQ(AssignObjFromRec(rt::Any(5), row, cols).Message(), "obj必须为结构体指针");
  EXPECT_EQ(AssignObjFromRec(rt::Map{{"fid", 1}}, row, cols).Message(), "obj必须为结构体指针");
}

}  // namespace
}  // namespace dbutils
