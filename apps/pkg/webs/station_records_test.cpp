// Station records: connection strings, coordinates and module lists as
// tables; the readers and the module functions against the loopback MariaDB.
#include "apps/pkg/webs/station_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "apps/pkg/webs/webs_test_util.h"
#include "goutils/gis/geodesy.h"
#include "goutils/utils/text.h"

namespace webs {
namespace {

// Flattens a parse result into one string so that a table row can state all eight fields as a
// single literal, in the order method, user, password, ip, port, mountpoint, gga, topic. Seven
// bars alone mean that every field is empty; the "error: " prefix keeps a failed parse from
// matching such a row.
std::string Parts(const ConnParts& p) {
  if (p.err) return "error: " + p.err.Message();
  return p.method + "|" + p.user + "|" + p.password + "|" + p.ip + "|" + p.port + "|" +
         p.mountpoint + "|" + p.gga + "|" + p.topic;
}

// Builds the stored text from each row's inputs and feeds it straight back to the parser, so
// `parts` shows what survives storage. Inputs a method does not use are lost: "tcpclient" drops
// topic, user and password, "tcpserver" also drops the ip, and "CASTER" reads back as
// "caster.ntripserv". The gga "$GPGGA/x" comes back as "$GPGGA", since the slash separates pieces.
TEST(ConnectString, RoundTrips) {
  struct Case {
    std::string method, ip, port, topic, user, pass, mount, gga;
    std::string stored, parts;
  } cases[] = {
      {"tcpclient", "10.0.0.1", "9000", "t", "u", "p", "m", "g",
       "addr=10.0.0.1%3A9000&conntype=tcpclient&maxonline=1", "tcpclient|||10.0.0.1|9000|||"},
      {"tcpserver", "10.0.0.1", "9001", "", "", "", "", "",
       "addr=%3A9001&conntype=tcpserver&maxonline=0", "tcpserver||||9001|||"},
      {"CASTER", "h", "2101", "", "", "pw", "MP", "", "auth=pw&connstr=%3A2101&conntype=caster.ntripserv&mountpoint=MP",
       "caster.ntripserv||pw||2101|MP||"},
      {"caster.ntripserv", "h", "2101", "", "", "pw", "MP", "",
       "auth=pw&connstr=%3A2101&conntype=caster.ntripserv&mountpoint=MP", "caster.ntripserv||pw||2101|MP||"},
      {"ntripcli", "1.2.3.4", "2101", "", "us", "p@ss:w", "MP", "$GPGGA/x", "",
       "ntripcli|us|p@ss:w|1.2.3.4|2101|MP|$GPGGA|"},
      {"mqtt", "mq", "1883", "a/b", "u", "p w", "", "",
       "connstr=mq%3A1883&conntype=mqtt&pass=p+w&topic=a%2Fb&user=u", "mqtt|u|p w|mq|1883|||a/b"},
      {"redis", "r", "6379", "ch", "", "", "", "", "", "redis|||r|6379|||ch"},
      {"NTRIPCLI", "h", "1", "", "u", "p", "m", "g", "", "|||||||"},
  };
  for (const auto& c : cases) {
    std::string s = CreateConnectString(c.method, c.ip, c.port, c.topic, c.user, c.pass, c.mount, c.gga);
    // An empty `stored` means that the row checks only the parts read back, not the exact text.
    if (!c.stored.empty()) {
      EXPECT_EQ(s, c.stored) << c.method;
    }
    // "NTRIPCLI" shows that method names are case-sensitive: it matches no method and still parses
    // without an error, to eight empty fields.
    EXPECT_EQ(Parts(AnalyzeConnectString(s)), c.parts) << c.method << " " << s;
  }
  // "tcpclient" without ip and port stores a lone colon, which reads back.
  EXPECT_EQ(Parts(AnalyzeConnectString(CreateConnectString("tcpclient", "", "", "", "", "", "", ""))),
            "tcpclient|||||||");
}

// Each row breaks one separator or escape. The expected message names the method and nothing else
// from the text, because the text can hold a password such as "pw" in the third row.
TEST(ConnectString, BadStoredTexts) {
  struct Case {
    std::string text, err;
  } cases[] = {
      {"conntype=tcpclient&addr=nohost", "非法的连接字符串[tcpclient]"},
      {"conntype=mqtt&connstr=x", "非法的连接字符串[mqtt]"},
      {"conntype=ntripcli&connstr=u%3Apw%2Fsecret", "非法的连接字符串[ntripcli]"},     // no "@"
      {"conntype=ntripcli&connstr=upw%40h%3A1%2Fm%2Fg", "非法的连接字符串[ntripcli]"},  // no ":" before "@"
      {"conntype=ntripcli&connstr=u%3Ap%40h%3A1%2Fm", "非法的连接字符串[ntripcli]"},    // two pieces
      {"conntype=ntripcli&connstr=u%3Ap%40h%2Fm%2Fg", "非法的连接字符串[ntripcli]"},    // no port
      {"conntype=mqtt&pass=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    ConnParts p = AnalyzeConnectString(c.text);
    EXPECT_EQ(p.err ? p.err.Message() : "", c.err) << c.text;
    // The concatenation is empty only if all three fields are, so one check proves that a failed
    // parse hands out no half-filled result.
    EXPECT_EQ(p.method + p.password + p.ip, "") << c.text;
  }
  // An empty text and an unknown conntype are not errors; both give empty parts.
  EXPECT_EQ(Parts(AnalyzeConnectString("")), "|||||||");
  EXPECT_EQ(Parts(AnalyzeConnectString("conntype=other&addr=x")), "|||||||");
}

// Type "2" is compared exactly, because the three inputs pass through unchanged and the expected X
// and Z come from the same conversion function. The way back can only be approximate.
TEST(Coordinates, GetXYZBLH) {
  gis::Ecef e = gis::PosiLatLngH2EcefXyz(30.5, 114.25, 20);
  XYZBLH b = GetXYZBLH("2", "30.5,114.25,20");
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.lat, 30.5);
  EXPECT_EQ(b.lng, 114.25);
  EXPECT_EQ(b.h, 20);
  EXPECT_EQ(b.x, e.x);
  EXPECT_EQ(b.z, e.z);

  // The text keeps six decimals of a metre, and the inverse conversion adds its own error, hence
  // the tolerances: 1e-7 degrees of latitude is about one centimetre on the ground, and 1e-3 is
  // one millimetre of height.
  XYZBLH x = GetXYZBLH("1", rt::Sprintf("%.6f,%.6f,%.6f", e.x, e.y, e.z));
  ASSERT_FALSE(x.err);
  EXPECT_NEAR(x.lat, 30.5, 1e-7);
  EXPECT_NEAR(x.lng, 114.25, 1e-7);
  EXPECT_NEAR(x.h, 20, 1e-3);

  // An empty `err` marks rows that must succeed with all zeros. Types "3" and "12" do so because
  // the type has to match as a whole, and "0,0,0" because the origin converts to zeros too. A
  // leading blank, "nan" and hexadecimal are refused as numbers.
  struct Case {
    std::string type, text, err;
  } cases[] = {
      {"1", "1,2", "数据不对"},
      {"1", "1,2,3,4", "数据不对"},
      {"1", " 1,2,3", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"2", "1,nan,3", "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      {"2", "1,2,0x1p3", "strconv.ParseFloat: parsing \"0x1p3\": invalid syntax"},
      {"2", "1,2,", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1", "1,2,1e--3", "strconv.ParseFloat: parsing \"1e--3\": invalid syntax"},
      {"3", "1,2,3", ""},
      {"12", "1,2,3", ""},
      {"1", "0,0,0", ""},
  };
  for (const auto& c : cases) {
    XYZBLH r = GetXYZBLH(c.type, c.text);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err) << c.type << " " << c.text;
    if (!r.err) {
      EXPECT_EQ(r.x + r.y + r.z + r.lat + r.lng + r.h, 0) << c.type << " " << c.text;
    }
  }
  EXPECT_EQ(GetXYZBLH("1", "1.5e3,-2,+3").x, 1500);
}

// Elements match whole and by case, so "A" is not found in "AB" or "a". Where `has` is false,
// `left` equals the input list; where it is true, no stray comma remains, whether the element
// stood first, last, alone or in the middle.
TEST(ModuleLists, Elements) {
  struct Case {
    std::string list, code, left;
    bool has;
  } cases[] = {
      {"A,AB", "A", "AB", true},   {"AB,A", "A", "AB", true},  {"A", "A", "", true},
      {"B,A,C", "A", "B,C", true}, {"AB", "A", "AB", false},   {"X,S1", "S1", "X", true},
      {"XS1,Y", "S1", "XS1,Y", false}, {"S10", "S1", "S10", false}, {"a", "A", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveListElement(c.list, c.code), c.left) << c.list;
    EXPECT_EQ(ListHasElement(c.list, c.code), c.has) << c.list;
  }
}

// The number 0 under "c" counts as present, since its text is not empty. The first failing key in
// list order is reported, so "a,b,d" names b although d is missing too, and a null request counts
// as missing its key.
TEST(RequestFields, CheckFieldIsNan) {
  auto req = wrapper::NewSVObjectFromString(R"({"a":"x","b":"","c":0})");
  EXPECT_FALSE(CheckFieldIsNan(req, "a,c"));
  EXPECT_EQ(CheckFieldIsNan(req, "a,b,d").Message(), "b不能为空");
  EXPECT_EQ(CheckFieldIsNan(req, "a,d").Message(), "d不能为空");
  EXPECT_EQ(CheckFieldIsNan(wrapper::SuperValue(), "a").Message(), "a不能为空");
}

class StationDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    testutil::CreateTable(db_, "cors_stalst");
  }
  // `fstate` is left to the column default, which Pages relies on when it filters by "0". The
  // fixed `fuptime` lets a test detect whether a function has touched that column.
  void Add(const std::string& sta, const std::string& modules, const std::string& created,
           const std::string& label = "") {
    auto [n, err] = db_.h.ExecuteEx(
        "INSERT INTO cors_stalst (fid,fstationid,falgmodulelabel,flabel,fcreatetime,fuptime) "
        "VALUES (?,?,?,?,?,?)",
        {utils::RandHexString(16), sta, modules, label, created, "2020-01-01 00:00:00"});
    ASSERT_FALSE(err) << err.Message();
  }
  // The fallback "-" differs from "", which is a valid result for a station whose list has been
  // emptied.
  std::string Modules(const std::string& sta) {
    return db_.h.GetFirstValAsString("SELECT falgmodulelabel FROM cors_stalst WHERE fstationid=?", "-",
                                     {sta})
        .value;
  }
  testutil::TestDatasource db_;
};

TEST_F(StationDBTest, ModuleFunctions) {
  const char* t = "2024-01-01 00:00:00";
  // P1 to P4 hold "A" as first, last, only and middle element. P5 and P6 hold only look-alikes
  // ("AB", "a") and must stay as they are.
  Add("P1", "A,AB", t), Add("P2", "AB,A", t), Add("P3", "A", t), Add("P4", "B,A,C", t);
  Add("P5", "AB", t), Add("P6", "a", t);
  ASSERT_FALSE(DeleteAlgModuleByModule(db_.h, "A"));
  EXPECT_EQ(Modules("P1"), "AB");
  EXPECT_EQ(Modules("P2"), "AB");
  EXPECT_EQ(Modules("P3"), "");
  EXPECT_EQ(Modules("P4"), "B,C");
  EXPECT_EQ(Modules("P5"), "AB");
  EXPECT_EQ(Modules("P6"), "a");
  // Counted right after the removal and before AddAlgModuleByStations runs, as only the removal
  // promises to leave `fuptime` alone.
  EXPECT_EQ(db_.h.GetFirstValAsInt64("SELECT COUNT(*) FROM cors_stalst WHERE fuptime<>'2020-01-01 00:00:00'", -1).value, 0);

  // Three rows hold "S1" as a whole element; "XS1" and "S10" merely contain its letters and must
  // not be returned.
  Add("S1a", "S1", t), Add("S1b", "X,S1", t), Add("S1c", "S1,Y", t), Add("S1d", "XS1,Y", t),
      Add("S1e", "S10", t);
  auto [names, err] = GetStationsByAlgId(db_.h, "S1");
  ASSERT_FALSE(err);
  std::vector<std::string> got;
  // Splits at commas; the last piece runs to the end of the text. The names are then sorted,
  // because GetStationsByAlgId promises no order.
  for (size_t start = 0;;) {
    size_t comma = names.find(',', start);
    got.push_back(names.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"S1a", "S1b", "S1c"}));
  EXPECT_EQ(GetStationsByAlgId(db_.h, "").text, "");
  EXPECT_EQ(GetStationsByAlgId(db_.h, "none").text, "");

  // P3 was emptied above, so its list becomes "Z" without a leading comma, while P4 gains ",Z".
  // The unknown name "nobody" is no error.
  ASSERT_FALSE(AddAlgModuleByStations(db_.h, "Z", "P3,P4,nobody"));
  EXPECT_EQ(Modules("P3"), "Z");
  EXPECT_EQ(Modules("P4"), "B,C,Z");
}

TEST_F(StationDBTest, Pages) {
  // Makes K00 to K34, one second apart, so a higher number is newer. Odd numbers carry "M1" (17
  // rows), and multiples of three carry "Lab" (12 rows).
  for (int i = 0; i < 35; ++i) {
    Add(rt::Sprintf("K%02d", i), i % 2 ? "M1" : "M2", rt::Sprintf("2024-01-01 00:00:%02d", i),
        i % 3 ? "lab" : "Lab");
  }
  const char* sel = "SELECT fstationid AS s FROM cors_stalst";
  // Page 3 of size 10 skips 20 rows. Newest first, row 0 is K34, so the page runs from K14 down to
  // K05, while the total still counts all 35.
  auto [rows, total, err] = getStatioDate(db_.h, sel, "", "", "", "", 3, 10);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(total, 35);
  ASSERT_EQ(rows.Length(), 10);
  EXPECT_EQ(rows.ValueByIndex(0).StringByName("s", ""), "K14");  // newest first
  EXPECT_EQ(rows.ValueByIndex(9).StringByName("s", ""), "K05");

  EXPECT_EQ(getStatioDate(db_.h, sel, "K1", "", "", "", 1, 100).total, 10);
  EXPECT_EQ(getStatioDate(db_.h, sel, "", "", "Lab", "", 1, 100).total, 12);  // case counts
  EXPECT_EQ(getStatioDate(db_.h, sel, "", "", "", "M1", 1, 100).total, 17);
  EXPECT_EQ(getStatioDate(db_.h, sel, "", "0", "", "", 1, 100).total, 35);
  EXPECT_EQ(getStatioDate(db_.h, sel, "", "-1", "", "", 1, 100).total, 0);
  auto zero = getStatioDate(db_.h, sel, "", "", "", "", 1, 0);
  EXPECT_EQ(zero.total, 35);
  EXPECT_EQ(zero.rows.Length(), 0);
  // A page without an offset is past the end: counted, no rows.
  for (const auto& [page, size] :
       {std::pair<int64_t, int64_t>{0, 10}, {INT64_MAX, 100}, {3, -INT64_MAX}, {1, -1}}) {
    auto past = getStatioDate(db_.h, sel, "", "", "", "", page, size);
    EXPECT_FALSE(past.err) << page << " " << size << ": " << past.err.Message();
    EXPECT_EQ(past.total, 35) << page << " " << size;
    EXPECT_EQ(past.rows.Length(), 0) << page << " " << size;
  }
}

TEST_F(StationDBTest, CoordinateLog) {
  testutil::CreateTable(db_, "cors_xyzlog");
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(InsertXYZLog(db_.h, i < 3 ? "AB01" : "CD02", "u", i + 0.0000004, 2, 3));
  }
  // InsertXYZLog stamps the current time, so the rows are moved to two known times: fids 1 and 2
  // to the first day, 3 to 5 to the second. Fids 1 to 3 belong to AB01.
  db_.Exec("UPDATE cors_xyzlog SET ftime='2024-03-01 10:00:00' WHERE fid<=2");
  db_.Exec("UPDATE cors_xyzlog SET ftime='2024-03-02 10:00:00' WHERE fid>2");
  const char* sel = "SELECT fid, fstationid, fx FROM cors_xyzlog";
  auto [rows, total, err] = getChangedXYZDate(db_.h, sel, "AB", "", "", 1, 10);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(total, 3);
  EXPECT_EQ(rows.ValueByIndex(0).AsInt64("fid", 0), 3);  // newest time, then highest fid
  EXPECT_EQ(rows.ValueByIndex(1).AsInt64("fid", 0), 2);
  // Row 2 is fid 1, inserted with x = 0.0000004, which rounds to 0.
  EXPECT_EQ(rows.ValueByIndex(2).AsFloat64("fx", -1), 0);  // six decimal places
  EXPECT_EQ(getChangedXYZDate(db_.h, sel, "", "2024-03-02 00:00:00", "", 1, 10).total, 3);
  // The end bound equals the rows' time exactly, which shows that it is inclusive.
  EXPECT_EQ(getChangedXYZDate(db_.h, sel, "", "", "2024-03-01 10:00:00", 1, 10).total, 2);

  // The change detector compares the rounded values the writers store.
  auto [n, ierr] = db_.h.ExecuteEx(
      "INSERT INTO cors_stalst (fid,fstationid,fposix,fposiy,fposiz,fposilat,fposilng,fposiheight) "
      "VALUES ('F1','AB01',?,?,?,?,?,?)",
      {Round6(1.0000004), Round6(2), Round6(3), Round6(30.1234567), Round6(114), Round6(20)});
  ASSERT_FALSE(ierr) << ierr.Message();
  // The result counts rows with equal coordinates, so 1 means unchanged. Both 30.1234567 and
  // 30.1234566 round to 30.123457; in the next check 1.000002 still differs from 1 after rounding,
  // and the count is 0.
  EXPECT_EQ(CheckXYZBLHIsChanged(db_.h, "AB01", 1.0000001, 2, 3, 30.1234566, 114, 20).n, 1);
  EXPECT_EQ(CheckXYZBLHIsChanged(db_.h, "AB01", 1.000002, 2, 3, 30.1234566, 114, 20).n, 0);
  EXPECT_EQ(CheckXYZBLHIsChanged(db_.h, "XX01", 1, 2, 3, 30.1234566, 114, 20).n, 0);
}

}  // namespace
}  // namespace webs
