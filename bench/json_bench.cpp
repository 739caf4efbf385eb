// JSON reading and compact writing with the value tree, beside RapidJSON's
// DOM on the same bytes, for four documents typical of the server:
//   stations: a 1 MB array of station records (numbers, short texts, Chinese
//             names, small arrays), as the station list replies carry;
//   config:   a 100 KB indented plug-in configuration, nested objects;
//   solution: a 300-byte position-solution message (MQTT/Redis traffic);
//   rows:     a 3 MB array of 20000 station rows of seven members, one of
//             them an array of two texts (nested containers, many nodes).
// Each benchmark reports bytes per second of the JSON text. A figure depends
// on the process (what the heap went through before, where its pages lie)
// and on what else the machine runs, so compare medians of several
// processes, one benchmark each, alternating with RapidJSON's:
//
//   bench/json_bench.sh                  # medians of 5 processes each
//   build/default/bench/json_bench --benchmark_filter='^BM_Parse_ZubAlone/3$'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/slab.h"

#if ZUB_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

// A small deterministic generator, so every run reads the same bytes.
class Gen {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * (Next() / 4294967296.0); }
  int Int(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }

 private:
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Stations() {
  static const char* kCities[] = {"上海", "北京", "广州", "深圳", "杭州", "南京", "成都", "武汉"};
  static const char* kMounts[] = {"TRM59800.00", "HXCCGX601A", "CHCC220GR", "LEIAR25.R4"};
  Gen g;
  std::string s = "[";
  for (int i = 0; s.size() < (1u << 20); ++i) {
    if (i > 0) s += ',';
    char id[16];
    std::snprintf(id, sizeof id, "STA%05d", i);
    s += R"({"id":")";
    s += id;
    s += R"(","name":")";
    s += kCities[g.Int(0, 7)];
    s += "基准站" + std::to_string(i);
    s += R"(","lat":)" + Fixed(g.Uniform(18, 53), 8);
    s += R"(,"lon":)" + Fixed(g.Uniform(73, 135), 8);
    s += R"(,"height":)" + Fixed(g.Uniform(-20, 3000), 3);
    s += R"(,"antenna":")";
    s += kMounts[g.Int(0, 3)];
    s += R"(","status":)" + std::to_string(g.Int(0, 3));
    s += R"(,"online":)";
    s += g.Int(0, 4) > 0 ? "true" : "false";
    s += R"(,"sats":)" + std::to_string(g.Int(4, 40));
    s += R"(,"pdop":)" + Fixed(g.Uniform(0.6, 4), 2);
    s += R"(,"msgs":[1005,1033,1074,1084,1094,1124],"updated":"2024-03-05 07:08:)" +
         std::to_string(10 + g.Int(0, 49)) + R"(","remark":null})";
  }
  s += ']';
  return s;
}

// Station rows as the station list pages carry them: 20000 objects of seven
// members, one of them a two-element array of texts (the mount points).
std::string StationRows() {
  static const char* kCities[] = {"上海", "北京", "广州", "深圳", "杭州", "南京", "成都", "武汉"};
  static const char* kMounts[] = {"RTCM32_GGB", "RTCM33_GRCE", "RTCM30_GG", "CMR_GR"};
  Gen g;
  std::string s = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) s += ',';
    char id[16];
    std::snprintf(id, sizeof id, "STA%05d", i);
    s += R"({"id":")";
    s += id;
    s += R"(","name":")";
    s += kCities[g.Int(0, 7)];
    s += "基准站" + std::to_string(i);
    s += R"(","lat":)" + Fixed(g.Uniform(18, 53), 8);
    s += R"(,"lon":)" + Fixed(g.Uniform(73, 135), 8);
    s += R"(,"height":)" + Fixed(g.Uniform(-20, 3000), 3);
    s += R"(,"mounts":[")";
    s += kMounts[g.Int(0, 3)];
    s += R"(",")";
    s += kMounts[g.Int(0, 3)];
    s += R"("])";
    s += R"(,"online":)";
    s += g.Int(0, 4) > 0 ? "true" : "false";
    s += '}';
  }
  s += ']';
  return s;
}

std::string Config() {
  Gen g;
  std::string s = "{\r\n  \"version\": 3,\r\n  \"plugs\": [\r\n";
  for (int i = 0; s.size() < 100 * 1024; ++i) {
    if (i > 0) s += ",\r\n";
    const std::string id = "plug-" + std::to_string(i);
    s += "    {\r\n";
    s += "      \"id\": \"" + id + "\",\r\n";
    s += "      \"type\": \"net.mqtt.client\",\r\n";
    s += "      \"enabled\": true,\r\n";
    s += "      \"conf\": {\r\n";
    s += "        \"connstr\": \"tcp://10.0." + std::to_string(g.Int(0, 255)) + "." +
         std::to_string(g.Int(1, 254)) + ":1883\",\r\n";
    s += "        \"user\": \"svc\",\r\n";
    s += "        \"timeout\": " + std::to_string(g.Int(5, 120)) + ",\r\n";
    s += "        \"retry\": {\"max\": 5, \"interval\": \"10s\", \"backoff\": 1.5},\r\n";
    s += "        \"topics\": [\"gnss/raw/" + id + "\", \"gnss/sol/" + id +
         "\", \"sys/status\"],\r\n";
    s += "        \"output\": {\r\n";
    s += "          \"target\": \"redis-main\",\r\n";
    s += "          \"template\": \"$id$/\\u4F4D\\u7F6E\",\r\n";
    s += "          \"fields\": [\"lat\", \"lon\", \"h\", \"fix\"]\r\n";
    s += "        }\r\n";
    s += "      }\r\n";
    s += "    }";
  }
  s += "\r\n  ]\r\n}\r\n";
  return s;
}

std::string Solution() {
  return R"({"id":"ROVER-0001","mount":"RTCM32_GGB","t":"/Date(1709593689000)/",)"
         R"("lat":31.234567891,"lon":121.456789123,"h":15.2345,"fix":4,"nsat":18,)"
         R"("hdop":0.82,"vdop":1.21,"age":1.0,"ratio":5.6,"sdn":0.012,"sde":0.0104,)"
         R"("sdu":0.0251,"vel":[0.012,-0.021,0.003],"ok":true,"base":"STA00042"})";
}

const std::string& Doc(int which) {
  static const std::string docs[] = {Stations(), Config(), Solution(), StationRows()};
  return docs[which];
}

void Label(benchmark::State& state, int which) {
  static const char* kNames[] = {"stations-1MB", "config-100KB", "solution-300B", "rows-3MB"};
  state.SetLabel(std::string(kNames[which]) + " (" + std::to_string(Doc(which).size()) + " B)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Doc(which).size()));
}

// ---- The value tree ----

// Pooled slab, texts copied: the server's request path.
void BM_Parse_ZubSlab(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which);
  for (auto _ : state) {
    zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(text, true, false);
    benchmark::DoNotOptimize(r.value.get());
    zubsvalue::FreeValue(r.value);
  }
  Label(state, which);
}

// Pooled slab, texts referring into the input.
void BM_Parse_ZubSlabShare(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which);
  for (auto _ : state) {
    zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(text, true, true);
    benchmark::DoNotOptimize(r.value.get());
    zubsvalue::FreeValue(r.value);
  }
  Label(state, which);
}

// Every node allocated alone and freed with the tree.
void BM_Parse_ZubAlone(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which);
  for (auto _ : state) {
    zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(text, false, false);
    benchmark::DoNotOptimize(r.value.get());
  }
  Label(state, which);
}

void BM_Write_Zub(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(Doc(which), false, false);
  if (r.err) {
    state.SkipWithError(r.err.Message().c_str());
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    zubsvalue::Value2Json(r.value.get(), zubsvalue::EscapeStyleUtf8, true, out);
    benchmark::DoNotOptimize(out.data());
  }
  Label(state, which);
}

BENCHMARK(BM_Parse_ZubSlab)->DenseRange(0, 3);
BENCHMARK(BM_Parse_ZubSlabShare)->DenseRange(0, 3);
BENCHMARK(BM_Parse_ZubAlone)->DenseRange(0, 3);
BENCHMARK(BM_Write_Zub)->DenseRange(0, 3);

// ---- RapidJSON's DOM ----

#if ZUB_BENCH_RAPIDJSON

// A new document per parse, strings copied into its pool: the usual use.
void BM_Parse_RapidJSON(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Doc(which);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(&d);
    if (d.HasParseError()) state.SkipWithError("parse error");
  }
  Label(state, which);
}

void BM_Write_RapidJSON(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  rapidjson::Document d;
  d.Parse(Doc(which).data(), Doc(which).size());
  rapidjson::StringBuffer buf;
  for (auto _ : state) {
    buf.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  Label(state, which);
}

BENCHMARK(BM_Parse_RapidJSON)->DenseRange(0, 3);
BENCHMARK(BM_Write_RapidJSON)->DenseRange(0, 3);

#endif

}  // namespace

BENCHMARK_MAIN();
