// SQLBuilder: assembles one SQL statement piece by piece. Each operation
// appends a keyword, a caller's text or a comparison whose value is written
// as a MySQL literal (ToSQLVal) and answers the builder, so calls chain:
//
//   dbutils::SQLBuilder b;
//   b.Select().Fields({"a", "b"}).From("t").Where().Equal("id", 3)
//    .OrderBy().Desc("a").Limit(0, 20);
//   b.String();   // "SELECT a,b FROM t WHERE id=3 ORDER BY a DESC LIMIT 0, 20 "
//
// Field names, tables, joins and condition texts are written unchanged: they
// are SQL of the caller's making. Nothing checks the grammar of the result;
// only Reset removes text. Whereflag is 1 once a WHERE was written (or found
// by Reset); owners read it to choose between " WHERE " and " AND ".
//
// Thread safety: none; a builder is used by one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/any.h"

namespace dbutils {

class SQLBuilder {
 public:
  // ---- Statement heads and lists ----
  SQLBuilder& Select();                                              // "SELECT "
  SQLBuilder& SelectFields(const std::vector<std::string>& fields);  // "SELECT " + Fields
  SQLBuilder& SelectDistinctFields(const std::vector<std::string>& fields);
  SQLBuilder& SelecFieldsPrefix(std::string_view prefix, const std::vector<std::string>& lists);
  // The fields joined by "," (no blank).
  SQLBuilder& Fields(const std::vector<std::string>& fields);
  // Every argument trimmed of blanks, CR, LF and tabs and cut at ","; each
  // non-empty trimmed piece written as prefix + piece, joined by ", ".
  SQLBuilder& FieldsPrefix(std::string_view prefix, const std::vector<std::string>& lists);
  SQLBuilder& Comma();                       // ", "
  SQLBuilder& From(std::string_view table);  // " FROM " + table
  SQLBuilder& LeftJoin(std::string_view text);
  SQLBuilder& Update(std::string_view table);  // "UPDATE " + table + " "
  SQLBuilder& Delete(std::string_view table);  // "DELETE FROM " + table + " "
  // " SET " and then as SetFieldValues (the same fault, raised before
  // " SET " is appended).
  template <class... T>
  SQLBuilder& Set(T&&... kvs) {
    return SetArgs(rt::Args{rt::Any(std::forward<T>(kvs))...});
  }
  SQLBuilder& SetArgs(const rt::Args& kvs);
  SQLBuilder& OrderBy();                       // " ORDER BY "
  SQLBuilder& Ascend(std::string_view field);  // " " + field + " "
  SQLBuilder& Desc(std::string_view field);    // field + " DESC"
  // " LIMIT offset, count " (rows skipped, then rows taken).
  SQLBuilder& Limit(int64_t offset, int64_t count);

  // ---- Conditions and connectives ----
  SQLBuilder& Where();  // " WHERE ", Whereflag 1
  // Without a WHERE yet: " WHERE " and Whereflag 1; else calls the action
  // when one is given (appending nothing itself).
  SQLBuilder& CheckWhere(const std::function<void()>& action = nullptr);
  SQLBuilder& CheckWhereAnd();  // " AND " after a WHERE, else " WHERE "
  SQLBuilder& CheckAnd();       // " AND " unless the text is empty
  SQLBuilder& And();            // " AND "
  SQLBuilder& Or();             // " OR "
  SQLBuilder& Not();            // " NOT "
  SQLBuilder& EqualAny();       // " 1=1 "
  SQLBuilder& GBegin();         // "(", group level + 1
  SQLBuilder& GEnd();           // ")", group level - 1 (unchecked)
  // "f IS NULL" for none, else "f=<literal>".
  SQLBuilder& Equal(std::string_view field, const rt::Any& value);
  SQLBuilder& AndEqual(std::string_view field, const rt::Any& value);
  // "f IS NOT NULL" for none, else "f<><literal>".
  SQLBuilder& NotEqual(std::string_view field, const rt::Any& value);
  SQLBuilder& IsNull(std::string_view field);         // "f IS NULL"
  SQLBuilder& EqualNull(std::string_view field);      // "f is null"
  SQLBuilder& IsNullOrEmpty(std::string_view field);  // "(f IS NULL OR f='')"
  // "f><literal>", ">=", "<", "<=" without blanks (none gives NULL).
  SQLBuilder& Gt(std::string_view field, const rt::Any& value);
  SQLBuilder& GtEq(std::string_view field, const rt::Any& value);
  SQLBuilder& Lt(std::string_view field, const rt::Any& value);
  SQLBuilder& LtEq(std::string_view field, const rt::Any& value);
  SQLBuilder& Between(std::string_view field, const rt::Any& low, const rt::Any& high);
  // "f LIKE '<text>%'" and "f LIKE '%<text>%'", the text escaped by the
  // MySQL rule; "%" and "_" in it keep their wildcard meaning.
  SQLBuilder& BeginWith(std::string_view field, std::string_view text);
  SQLBuilder& Contain(std::string_view field, std::string_view text);
  // Equal(field, v) for each value, joined by " OR ".
  SQLBuilder& EqualFieldMultiOr(std::string_view field, const rt::Args& values);
  SQLBuilder& EqualFieldMultiOr_Strlist(std::string_view field,
                                        const std::vector<std::string>& texts);
  // The list cut at `sep`; a piece that is exactly "%NULL%" as EqualNull,
  // any other as Equal with the piece as a text; joined by " OR ". The empty
  // list is one empty piece: "f=''".
  SQLBuilder& EqualFieldMultiOrStr(std::string_view field, std::string_view list,
                                   std::string_view sep);
  // "f=<literal>" for each field with the one value, joined by " OR " (none
  // gives "=NULL").
  SQLBuilder& EqualMultiOr(const rt::Any& value, const std::vector<std::string>& fields);
  // "f like <literal>" for each field, joined by " OR ".
  SQLBuilder& LikeOr(const rt::Any& value, const std::vector<std::string>& fields);
  SQLBuilder& Condi(std::string_view text);   // the text unchanged
  SQLBuilder& AddAny(std::string_view text);  // the text unchanged
  // The formatted text (rt::Sprintf verbs).
  template <class... T>
  SQLBuilder& AddFmt(std::string_view format, T&&... args) {
    return AddFmtArgs(format, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  SQLBuilder& AddFmtArgs(std::string_view format, const rt::Args& args);
  SQLBuilder& Add(const SQLBuilder& other);  // the other builder's text

  // ---- Value lists ----
  // For each (field, value) pair whose field is a text: `sep` before every
  // written pair but the first, the field, `op` and the literal. An odd
  // count raises the fault "kv Pairs 长度必须是双数" before anything is
  // appended.
  template <class... T>
  SQLBuilder& Values(std::string_view sep, std::string_view op, T&&... kvs) {
    return ValuesArgs(sep, op, rt::Args{rt::Any(std::forward<T>(kvs))...});
  }
  SQLBuilder& ValuesArgs(std::string_view sep, std::string_view op, const rt::Args& kvs);
  // Values(" AND ", "=", ...) and Values(",", "=", ...).
  template <class... T>
  SQLBuilder& EqualValues(T&&... kvs) {
    return ValuesArgs(" AND ", "=", rt::Args{rt::Any(std::forward<T>(kvs))...});
  }
  template <class... T>
  SQLBuilder& SetFieldValues(T&&... kvs) {
    return ValuesArgs(",", "=", rt::Args{rt::Any(std::forward<T>(kvs))...});
  }
  // Alternating field and value texts written as Values writes them, each
  // value text unchanged (SQL of the caller's making); the same fault.
  SQLBuilder& WriteSqlValues(std::string_view sep, std::string_view op,
                             const std::vector<std::string>& texts);

  // ---- Whole text ----
  // Replaces the text; Whereflag becomes 1 when the new text contains
  // "where" in any letter case (anywhere), else 0. The group level stays.
  SQLBuilder& Reset(std::string_view text);
  int Len() const { return static_cast<int>(sb_.size()); }
  const std::string& String() const { return sb_; }
  int GroupLevel() const { return groupLevel_; }

  int Whereflag = 0;  // 1 once a WHERE is in the text

 private:
  SQLBuilder& Compare(std::string_view field, std::string_view op, const rt::Any& value);
  void Like(std::string_view field, std::string_view before, std::string_view text);

  std::string sb_;      // the text built so far
  int groupLevel_ = 0;  // groups opened by GBegin and not closed by GEnd
};

// An empty builder.
SQLBuilder NewSQLBuilder();

}  // namespace dbutils
