#include "MyProj/wrapper/text_table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace wrapper {
namespace {

struct Rows {
  int64_t count;
  std::string json;
};

Rows ReadTable(const std::string& text) {
  SuperValue rows = NewSVArrayCache(false);
  std::istringstream in(text);
  const int64_t n = TextReader2SVArray(in, rows);
  return {n, rows.AsJSONBytesEx(false, false)};
}

TEST(TextTableTest, TextReaderFollowsItsDirectives) {
  struct Case {
    std::string text;
    int64_t count;
    std::string json;
  } cases[] = {
      {"a\nb,c", 2, R"([{"0":"a"},{"0":"b","1":"c"}])"},
      // Header names keep their blanks, values are trimmed.
      {"#head-after\nid, name\n1, x y \n2", 2, R"([{"id":"1"," name":"x y"},{"id":"2"}])"},
      // At most as many columns as the header has names.
      {"#column-spliter=\\t\n#head-after\na\tb\n1\t2\t3", 1, R"([{"a":"1","b":"2\t3"}])"},
      {"#head-after=no\na,b", 1, R"([{"0":"a","1":"b"}])"},
      {"#head-after=是\nk\nv", 1, R"([{"k":"v"}])"},
      {"# comment\n\n   \nx", 1, R"([{"0":"x"}])"},
      // A "#" after blanks loses a blank, not the "#": a comment.
      {"  #column-spliter=;\na;b", 1, R"([{"0":"a;b"}])"},
      {"#column-spliter= ; \r\na ; b\r\n", 1, R"([{"0":"a","1":"b"}])"},
      // An empty separator cuts after every character.
      {"#column-spliter\nab中", 1, R"([{"0":"a","1":"b","2":"中"}])"},
      // A second header replaces the first.
      {"#head-after\na,b\n1,2\n#head-after\nc\n3,4", 2, R"([{"a":"1","b":"2"},{"c":"3,4"}])"},
  };
  for (const Case& c : cases) {
    const Rows r = ReadTable(c.text);
    EXPECT_EQ(r.count, c.count) << c.text;
    EXPECT_EQ(r.json, c.json) << c.text;
  }

  // A line longer than the read buffer comes whole; a target that is not an
  // array becomes one.
  const std::string lng(10000, 'x');
  SuperValue target = NewSVObjectFromString(R"({"old":1})");
  std::istringstream in("k\n" + lng + ",y");
  EXPECT_EQ(TextReader2SVArray(in, target), 2);
  EXPECT_TRUE(target.IsArray());
  EXPECT_EQ(target.ValueByIndex(1).StringByName("0", ""), lng);
}

TEST(TextTableTest, TextDataSplitsEveryLine) {
  SuperValue rows = NewSVArrayCache(false);
  EXPECT_EQ(TextData2SVArray("a,b;1,2;3,4,5;", rows, ";", ",", true), 3);
  EXPECT_EQ(rows.AsJSONBytesEx(false, false),
            R"([{"a":"1","b":"2"},{"a":"3","b":"4","2":"5"},{"a":""}])");

  SuperValue one = NewSVArrayCache(false);
  EXPECT_EQ(TextData2SVArray("", one, "\n", ",", false), 1);
  EXPECT_EQ(one.AsJSONBytesEx(false, false), R"([{"0":""}])");

  SuperValue blanks = NewSVArrayCache(false);
  EXPECT_EQ(TextData2SVArray(" h \n\n x \t,y", blanks, "\n", ",", true), 2);
  EXPECT_EQ(blanks.AsJSONBytesEx(false, false), R"([{" h ":""},{" h ":"x","1":"y"}])");
}

TEST(TextTableTest, ArrayAsCsvWritesRowsInTheirOwnOrder) {
  SuperValue arr = NewSVObjectFromString(R"([{"a":1,"b":"x"},{"b":2,"a":3}])");
  EXPECT_EQ(arr.ArrayAsCsv(","), "a,b\r\n1,x\r\n2,3\r\n");
  EXPECT_EQ(NewSVArrayCache(false).ArrayAsCsv(","), "");
  EXPECT_EQ(NewSVObjectFromString(R"([{"a":1},{}])").ArrayAsCsv(";"), "a\r\n1\r\n\r\n");

  // Fields holding the separator or a line break are quoted, inner quotes
  // doubled; a quote alone leaves a field as it is.
  SuperValue tricky =
      NewSVObjectFromString(R"([{"k,1":"x,y","q":"say \"hi\"","n":"a\r\nb","t":"a;b"}])");
  EXPECT_EQ(tricky.ArrayAsCsv(","), "\"k,1\",q,n,t\r\n\"x,y\",say \"hi\",\"a\r\nb\",a;b\r\n");
  EXPECT_EQ(tricky.ArrayAsCsv(";"), "k,1;q;n;t\r\nx,y;say \"hi\";\"a\r\nb\";\"a;b\"\r\n");
  EXPECT_EQ(tricky.ArrayAsCsv(""), "k,1qnt\r\nx,ysay \"hi\"\"a\r\nb\"a;b\r\n");

  // With a separator of several characters a field holding any of them is
  // quoted: "x:" before "::" would otherwise read back as "x" and ":y".
  // Characters, not bytes: "，" shares its first bytes with "：".
  SuperValue colons = NewSVObjectFromString(R"([{"a:":"x:","b":"y","c":"，","d":"：-"}])");
  EXPECT_EQ(colons.ArrayAsCsv("::"), "\"a:\"::b::c::d\r\n\"x:\"::y::，::：-\r\n");
  EXPECT_EQ(colons.ArrayAsCsv("：:"), "\"a:\"：:b：:c：:d\r\n\"x:\"：:y：:，：:\"：-\"\r\n");

  // A nested object is its indented JSON, so it is quoted too.
  SuperValue nested = NewSVObjectFromString(R"([{"o":{"k":"v"}}])");
  EXPECT_EQ(nested.ArrayAsCsv(","), "o\r\n\"{\r\n  \"\"k\"\":\"\"v\"\"\r\n}\"\r\n");
}

}  // namespace
}  // namespace wrapper
