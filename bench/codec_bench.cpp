// MessagePack, BSON and YAML with the value tree, beside the tree's own JSON
// reader and writer on the same data, and beside MsgPuck, libbson and
// yaml-cpp where they are installed (libmsgpuck-dev, libbson-dev,
// libyaml-cpp-dev: used here and nowhere else).
//
// Documents (built as trees, then encoded in each format):
//   stations: a 1 MB (as JSON) array of station records: numbers, short
//             texts, Chinese names, a small array, a date-time and a null;
//   solution: a 300-byte (as JSON) position-solution message;
//   config:   a 50 KB YAML plug-in configuration (the reader's subset);
//   keys:     one object of plain keys, 1.58 MB as YAML, read as YAML and
//             as JSON: the YAML reader looks for each new key among the
//             earlier ones (a repeated key reuses its entry), the JSON
//             reader appends it. Goal: YAML within 3x of JSON.
// Reads go into a pooled root that is loaded again and again, as a server
// reuses it (the Alone runs: a root without a slab); writes append to a
// reused buffer. The library walks read every
// value without building a tree (MsgPuck's decoders, libbson's iterator);
// the library writers encode the same tree node by node. Each benchmark
// reports the bytes of its own format per second; compare times per
// iteration across formats.
//
//   build/default/bench/codec_bench --benchmark_filter=stations
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"
#include "zubsvalue/slab.h"

#if ZUB_BENCH_MSGPUCK
#include <msgpuck.h>
#endif
#if ZUB_BENCH_LIBBSON
#include <bson/bson.h>
#endif
#if ZUB_BENCH_YAMLCPP
#include <yaml-cpp/yaml.h>
#endif

namespace {

using zubsvalue::KindArray;
using zubsvalue::KindObject;
using zubsvalue::ValueRef;
using zubsvalue::ZubValue;

// A small deterministic generator, so every run reads the same bytes.
class Gen {
 public:
  // A linear congruential step; the unsigned state wraps modulo 2^64 by design. The low bits of
  // such a generator repeat quickly, so the result is taken from the top 31.
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  double Uniform(double lo, double hi) { return lo + (hi - lo) * (Next() / 4294967296.0); }
  // Both ends are included: Int(0, 7) takes Next() % 8 and so reaches each of the eight cities. hi
  // must not be below lo; hi = lo - 1 would divide by zero.
  int Int(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1));
  }

 private:
  // The start value is fixed and each document builder makes a Gen of its own, so no document
  // depends on which one was built first.
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// Uses the same escape style and flag as BM_Write_Json, so the size of this text is also the size
// that benchmark writes.
std::string Json(const ZubValue* n) {
  return zubsvalue::Value2Json(n, zubsvalue::EscapeStyleUtf8, true);
}

ValueRef Stations() {
  static const char* kCities[] = {"上海", "北京", "广州", "深圳", "杭州", "南京", "成都", "武汉"};
  static const char* kAntennas[] = {"TRM59800.00", "HXCCGX601A", "CHCC220GR", "LEIAR25.R4"};
  Gen g;
  ValueRef arr = zubsvalue::NewValue(KindArray);
  // Keeps a running size so that the whole array need not be written out in each round: 2 for the
  // brackets, then each record's own JSON and one byte for its comma.
  size_t json_bytes = 2;
  for (int i = 0; json_bytes < (1u << 20); ++i) {
    ValueRef s = zubsvalue::NewValue(KindObject);
    char id[16];
    std::snprintf(id, sizeof id, "STA%05d", i);
    s->SetKeyString("id", id);
    // The draws follow one another from a single generator, so adding, removing or moving one
    // changes the values drawn after it and makes results incomparable with earlier runs.
    s->SetKeyString("name", std::string(kCities[g.Int(0, 7)]) + "基准站" + std::to_string(i));
    s->SetKeyDouble("lat", g.Uniform(18, 53));
    s->SetKeyDouble("lon", g.Uniform(73, 135));
    s->SetKeyDouble("height", g.Uniform(-20, 3000));
    s->SetKeyString("antenna", kAntennas[g.Int(0, 3)]);
    s->SetKeyInt("status", g.Int(0, 3));
    // True for 1 to 4 out of 0 to 4, so about four stations in five are online.
    s->SetKeyBool("online", g.Int(0, 4) > 0);
    s->SetKeyInt("sats", g.Int(4, 40));
    s->SetKeyDouble("pdop", g.Uniform(0.6, 4));
    ValueRef msgs = s->SetKey("msgs", KindArray);
    for (int m : {1005, 1033, 1074, 1084, 1094, 1124}) msgs->Append(zubsvalue::KindInt)->SetInt(m);
    s->SetKeyTime("updated", rt::Time::Unix(1709593689 + g.Int(0, 86400), 0));
    s->SetKeyValue("remark", zubsvalue::NullValue());
    json_bytes += Json(s.get()).size() + 1;
    arr->AppendElement(s);
  }
  return arr;
}

ValueRef Solution() {
  ValueRef s = zubsvalue::NewValue(KindObject);
  s->SetKeyString("id", "ROVER-0001");
  s->SetKeyString("mount", "RTCM32_GGB");
  s->SetKeyTime("t", rt::Time::UnixMilli(1709593689000));
  s->SetKeyDouble("lat", 31.234567891);
  s->SetKeyDouble("lon", 121.456789123);
  s->SetKeyDouble("h", 15.2345);
  s->SetKeyInt("fix", 4);
  s->SetKeyInt("nsat", 18);
  for (const char* k : {"hdop", "vdop", "age", "ratio", "sdn", "sde", "sdu"}) {
    // Gives the fields differing values without a generator: "age" has 3 letters and becomes 0.8,
    // "hdop" 0.9 and "ratio" 1.0.
    s->SetKeyDouble(k, 0.5 + std::strlen(k) / 10.0);
  }
  ValueRef vel = s->SetKey("vel", KindArray);
  for (double v : {0.012, -0.021, 0.003}) vel->Append(zubsvalue::KindDouble)->SetDouble(v);
  s->SetKeyBool("ok", true);
  s->SetKeyString("base", "STA00042");
  return s;
}

std::string ConfigYaml() {
  Gen g;
  std::string s = "version: 3\nplugs:\n";
  // The size is tested before each entry, so the text ends with a complete one. An entry takes
  // about 400 bytes, which makes some 125 entries; BM_Read_Yaml relies on there being at least
  // 100.
  for (int i = 0; s.size() < 50 * 1024; ++i) {
    const std::string id = "plug-" + std::to_string(i);
    s += "  - id: " + id + "\n";
    s += "    type: net.mqtt.client\n";
    s += "    enabled: true\n";
    s += "    conf:\n";
    s += "      connstr: tcp://10.0." + std::to_string(g.Int(0, 255)) + "." +
         std::to_string(g.Int(1, 254)) + ":1883\n";
    s += "      user: svc\n";
    s += "      timeout: " + std::to_string(g.Int(5, 120)) + "\n";
    s += "      retry:\n        max: 5\n        interval: 10s\n        backoff: 1.5\n";
    s += "      topics:\n        - gnss/raw/" + id + "\n        - gnss/sol/" + id +
         "\n        - sys/status\n";
    s += "      output:\n        target: redis-main\n        fields:\n";
    s += "          - lat\n          - lon\n          - h\n";
  }
  return s;
}

// ---- The documents in every format ----

struct Doc {
  const char* name;
  // Kept beside the encoded bytes because the write benchmarks start from the tree, and so work on
  // exactly the data that the read benchmarks parse.
  ValueRef tree;
  std::string json, pack, bson;
};

Doc MakeDoc(const char* name, ValueRef tree) {
  Doc d{name, tree, Json(tree.get()), {}, {}};
  tree->ToMsgPack(d.pack);
  tree->ToBson(d.bson);
  return d;
}

// Built on the first call and kept until the program ends. Benchmarks call it before their timed
// loop, so the building is not measured. `which` is not checked: 0 is stations and 1 is solution,
// matching the DenseRange(0, 1) registrations.
const Doc& Docs(int which) {
  static const Doc docs[] = {MakeDoc("stations", Stations()), MakeDoc("solution", Solution())};
  return docs[which];
}

// Call it after the timed loop, when state.iterations() is final. `bytes` is the size in the
// benchmark's own format, so rates of different formats do not compare directly.
void Label(benchmark::State& state, int which, size_t bytes) {
  state.SetLabel(std::string(Docs(which).name) + " (" + std::to_string(bytes) + " B)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- The value tree ----

template <class Load>
void ReadInto(benchmark::State& state, const std::string& bytes, Load load, bool pooled = true) {
  // Made once, outside the loop, so that later iterations measure loading into a root that has
  // been used before. `pooled` chooses whether that root heads a slab.
  ValueRef root = pooled ? zubsvalue::NewCacheValue(KindObject) : zubsvalue::NewValue(KindObject);
  for (auto _ : state) {
    rt::Error err = load(root.get(), bytes);
    if (err) {
      // SkipWithError does not leave the loop by itself, so the break is required; it also leads
      // on to FreeValue below.
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(root.get());
  }
  zubsvalue::FreeValue(root);
}

void BM_Read_Json(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // The final false is the counterpart of the Share benchmarks further down, which pass true to
  // let texts refer into the input.
  ReadInto(state, d.json,
           [](ZubValue* n, const std::string& b) { return n->LoadFromJson(b, false); });
  Label(state, static_cast<int>(state.range(0)), d.json.size());
}
void BM_Read_MsgPack(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(state, d.pack,
           [](ZubValue* n, const std::string& b) { return n->LoadFromMsgPack(b, false); });
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}
void BM_Read_Bson(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(state, d.bson,
           [](ZubValue* n, const std::string& b) { return n->LoadFromBson(b, false); });
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}
// Texts referring into the input.
void BM_Read_JsonShare(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // Texts in the tree point into d.json here, so the input must outlive the root. It does: Docs
  // holds it in a static, while ReadInto frees the root before it returns.
  ReadInto(state, d.json,
           [](ZubValue* n, const std::string& b) { return n->LoadFromJson(b, true); });
  Label(state, static_cast<int>(state.range(0)), d.json.size());
}
void BM_Read_MsgPackShare(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(state, d.pack,
           [](ZubValue* n, const std::string& b) { return n->LoadFromMsgPack(b, true); });
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}
void BM_Read_BsonShare(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(state, d.bson,
           [](ZubValue* n, const std::string& b) { return n->LoadFromBson(b, true); });
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}

// A root that heads no slab: nodes come from the readers' node blocks.
void BM_Read_JsonAlone(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // The last argument turns `pooled` off, so ReadInto takes its root from NewValue; the loading
  // itself is the same as in BM_Read_Json.
  ReadInto(
      state, d.json, [](ZubValue* n, const std::string& b) { return n->LoadFromJson(b, false); },
      false);
  Label(state, static_cast<int>(state.range(0)), d.json.size());
}
void BM_Read_MsgPackAlone(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(
      state, d.pack, [](ZubValue* n, const std::string& b) { return n->LoadFromMsgPack(b, false); },
      false);
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}
void BM_Read_BsonAlone(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  ReadInto(
      state, d.bson, [](ZubValue* n, const std::string& b) { return n->LoadFromBson(b, false); },
      false);
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}

template <class Write>
void WriteFrom(benchmark::State& state, const ZubValue* tree, Write write) {
  std::string out;
  for (auto _ : state) {
    // The writers append, so without this the text would grow with every iteration. The string's
    // capacity normally stays, so only the early iterations pay for allocation.
    out.clear();
    write(tree, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Write_Json(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // This overload writes into the caller's string, whereas Json() above gets a new string each
  // time.
  WriteFrom(state, d.tree.get(), [](const ZubValue* n, std::string& out) {
    zubsvalue::Value2Json(n, zubsvalue::EscapeStyleUtf8, true, out);
  });
  Label(state, static_cast<int>(state.range(0)), d.json.size());
}
void BM_Write_MsgPack(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  WriteFrom(state, d.tree.get(), [](const ZubValue* n, std::string& out) { n->ToMsgPack(out); });
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}
void BM_Write_Bson(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  WriteFrom(state, d.tree.get(), [](const ZubValue* n, std::string& out) { n->ToBson(out); });
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}

// The range gives one run per document: argument 0 is stations and 1 is solution, as Docs numbers
// them.
BENCHMARK(BM_Read_Json)->DenseRange(0, 1);
BENCHMARK(BM_Read_MsgPack)->DenseRange(0, 1);
BENCHMARK(BM_Read_Bson)->DenseRange(0, 1);
BENCHMARK(BM_Read_JsonShare)->DenseRange(0, 1);
BENCHMARK(BM_Read_MsgPackShare)->DenseRange(0, 1);
BENCHMARK(BM_Read_BsonShare)->DenseRange(0, 1);
BENCHMARK(BM_Read_JsonAlone)->DenseRange(0, 1);
BENCHMARK(BM_Read_MsgPackAlone)->DenseRange(0, 1);
BENCHMARK(BM_Read_BsonAlone)->DenseRange(0, 1);
BENCHMARK(BM_Write_Json)->DenseRange(0, 1);
BENCHMARK(BM_Write_MsgPack)->DenseRange(0, 1);
BENCHMARK(BM_Write_Bson)->DenseRange(0, 1);

// ---- MsgPuck ----

#if ZUB_BENCH_MSGPUCK

// Reads every value of one MessagePack value; answers a checksum.
uint64_t MpWalk(const char*& p) {
  // The type comes from the first byte, and each decoder moves p past what it read. p is a
  // reference so that a nested call leaves it at the next sibling. Nothing here checks for the end
  // of the data, so the bytes must have passed mp_check first.
  switch (mp_typeof(*p)) {
    case MP_MAP: {
      uint64_t sum = 0;
      for (uint32_t n = mp_decode_map(&p); n > 0; --n) {
        uint32_t len;
        sum += static_cast<uint64_t>(*mp_decode_str(&p, &len)) + len;
        sum += MpWalk(p);
      }
      return sum;
    }
    case MP_ARRAY: {
      uint64_t sum = 0;
      for (uint32_t n = mp_decode_array(&p); n > 0; --n) sum += MpWalk(p);
      return sum;
    }
    case MP_STR: {
      uint32_t len;
      const char* s = mp_decode_str(&p, &len);
      // An empty text has no first byte to read, hence the test on len.
      return len + (len ? static_cast<uint8_t>(s[0]) : 0);
    }
    case MP_UINT:
      return mp_decode_uint(&p);
    case MP_INT:
      return static_cast<uint64_t>(mp_decode_int(&p));
    case MP_DOUBLE:
      return std::bit_cast<uint64_t>(mp_decode_double(&p));
    case MP_FLOAT:
      return std::bit_cast<uint32_t>(mp_decode_float(&p));
    case MP_BOOL:
      return mp_decode_bool(&p) ? 1 : 0;
    case MP_NIL:
      mp_decode_nil(&p);
      return 0;
    // mp_next steps over the whole value whatever its content. Without it p would stay put and the
    // caller would read the same value again.
    default:  // extensions (timestamps): skipped
      mp_next(&p);
      return 1;
  }
}

// Encodes the tree with MsgPuck's encoders (timestamps by hand: this
// MsgPuck has no extension encoder). REQUIRES: room at out.
char* MpEncode(const ZubValue* n, char* out) {
  // Returns the position after the last byte written, which is where the next value goes.
  // Containers write their element count first, so Count() must equal the number of entries the
  // loop then encodes.
  switch (n->Type()) {
    case KindObject:
      out = mp_encode_map(out, static_cast<uint32_t>(n->Count()));
      for (const zubsvalue::strkv& kv : n->fobject().strkvs) {
        out = mp_encode_str(out, kv.K.data(), static_cast<uint32_t>(kv.K.size()));
        out = MpEncode(kv.V.get(), out);
      }
      return out;
    case KindArray:
      out = mp_encode_array(out, static_cast<uint32_t>(n->Count()));
      for (const ValueRef& e : n->farr()) out = MpEncode(e.get(), out);
      return out;
    case zubsvalue::KindString:
      return mp_encode_str(out, n->payload().data(), static_cast<uint32_t>(n->payload().size()));
    case zubsvalue::KindInt: {
      const auto v = static_cast<int64_t>(n->simpleV());
      // MessagePack has separate unsigned and signed forms, and mp_encode_int is meant for
      // negative numbers only.
      return v >= 0 ? mp_encode_uint(out, static_cast<uint64_t>(v)) : mp_encode_int(out, v);
    }
    case zubsvalue::KindDouble:
      return mp_encode_double(out, n->Double());
    case zubsvalue::KindDateTime: {
      // The value is in nanoseconds. The 64-bit timestamp form puts the nanosecond part in the
      // upper 30 bits and the seconds in the lower 34: 1500000000 becomes (500000000 << 34) | 1.
      // This layout has no room for times before 1970.
      const auto ns = static_cast<int64_t>(n->simpleV());
      const uint64_t word =
          (static_cast<uint64_t>(ns % 1000000000) << 34) | static_cast<uint64_t>(ns / 1000000000);
      *out++ = static_cast<char>(0xd7);
      *out++ = static_cast<char>(0xff);
      // MessagePack is big-endian, so the swap gives the right order on a little-endian machine.
      // memcpy is used because `out` can stand at any alignment.
      const uint64_t be = __builtin_bswap64(word);
      std::memcpy(out, &be, 8);
      return out + 8;
    }
    case zubsvalue::KindTrue:
    case zubsvalue::KindFalse:
      return mp_encode_bool(out, n->Type() == zubsvalue::KindTrue);
    default:
      return mp_encode_nil(out);
  }
}

void BM_Read_MsgPuckWalk(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // mp_check moves the pointer it is given, so it gets a copy. 0 means the bytes hold a
  // well-formed value, which MpWalk needs since it has no checks of its own. It runs once, outside
  // the timing.
  const char* check = d.pack.data();
  if (mp_check(&check, d.pack.data() + d.pack.size()) != 0) {
    state.SkipWithError("MsgPuck refused the writer's bytes");
    return;
  }
  for (auto _ : state) {
    // Set back to the start in each iteration, because MpWalk leaves it at the end of the data.
    const char* p = d.pack.data();
    benchmark::DoNotOptimize(MpWalk(p));
  }
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}

void BM_Write_MsgPuck(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  // MpEncode does not check for room. Twice the size of the tree's own MessagePack leaves a margin
  // in case the two encoders choose forms of different length.
  std::string buf(d.pack.size() * 2, '\0');
  for (auto _ : state) {
    char* end = MpEncode(d.tree.get(), buf.data());
    benchmark::DoNotOptimize(end);
  }
  // Counts the size of the tree writer's output, not what MpEncode wrote, so that both MessagePack
  // writers are rated on the same number of bytes.
  Label(state, static_cast<int>(state.range(0)), d.pack.size());
}

BENCHMARK(BM_Read_MsgPuckWalk)->DenseRange(0, 1);
BENCHMARK(BM_Write_MsgPuck)->DenseRange(0, 1);

#endif

// ---- libbson ----

#if ZUB_BENCH_LIBBSON

uint64_t BsonWalk(bson_iter_t* it) {
  uint64_t sum = 0;
  while (bson_iter_next(it)) {
    sum += std::strlen(bson_iter_key(it));
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      // A BSON array is stored as a document with the keys "0", "1" and so on, so both are walked
      // alike. The child iterator starts before its first element, as the loop above expects.
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (bson_iter_recurse(it, &child)) sum += BsonWalk(&child);
        break;
      }
      case BSON_TYPE_UTF8: {
        uint32_t len;
        sum += std::strlen(bson_iter_utf8(it, &len)) + len;
        break;
      }
      case BSON_TYPE_INT32:
        sum += static_cast<uint64_t>(bson_iter_int32(it));
        break;
      case BSON_TYPE_INT64:
        sum += static_cast<uint64_t>(bson_iter_int64(it));
        break;
      case BSON_TYPE_DOUBLE:
        sum += std::bit_cast<uint64_t>(bson_iter_double(it));
        break;
      case BSON_TYPE_BOOL:
        sum += bson_iter_bool(it) ? 1 : 0;
        break;
      case BSON_TYPE_DATE_TIME:
        sum += static_cast<uint64_t>(bson_iter_date_time(it));
        break;
      // Nulls and other types add only the length of their key, which was counted above.
      default:
        break;
    }
  }
  return sum;
}

void BsonAppend(bson_t* b, std::string_view key, const ZubValue* n) {
  // The key is passed with its length because a string_view need not end in a zero byte.
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  switch (n->Type()) {
    case KindObject: {
      bson_t child;
      // Between begin and end the child writes into its parent's storage, so `b` must not be
      // touched until the matching end call.
      bson_append_document_begin(b, k, kl, &child);
      for (const zubsvalue::strkv& kv : n->fobject().strkvs) BsonAppend(&child, kv.K, kv.V.get());
      bson_append_document_end(b, &child);
      return;
    }
    case KindArray: {
      bson_t child;
      bson_append_array_begin(b, k, kl, &child);
      char idx[16];
      int i = 0;
      for (const ValueRef& e : n->farr()) {
        // Array elements need their index as key. The buffer can be reused for each element
        // because libbson copies the key.
        const int l = std::snprintf(idx, sizeof idx, "%d", i++);
        BsonAppend(&child, std::string_view(idx, static_cast<size_t>(l)), e.get());
      }
      bson_append_array_end(b, &child);
      return;
    }
    case zubsvalue::KindString:
      bson_append_utf8(b, k, kl, n->payload().data(), static_cast<int>(n->payload().size()));
      return;
    case zubsvalue::KindInt: {
      const auto v = static_cast<int64_t>(n->simpleV());
      // Takes the shorter type when the value fits: 18 is stored as an int32, 3000000000 as an
      // int64.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        bson_append_int32(b, k, kl, static_cast<int32_t>(v));
      } else {
        bson_append_int64(b, k, kl, v);
      }
      return;
    }
    case zubsvalue::KindDouble:
      bson_append_double(b, k, kl, n->Double());
      return;
    case zubsvalue::KindDateTime:
      // BSON dates count milliseconds, the tree nanoseconds: 1709593689000000000 becomes
      // 1709593689000. Anything finer than a millisecond is dropped.
      bson_append_date_time(b, k, kl, static_cast<int64_t>(n->simpleV()) / 1000000);
      return;
    case zubsvalue::KindTrue:
    case zubsvalue::KindFalse:
      bson_append_bool(b, k, kl, n->Type() == zubsvalue::KindTrue);
      return;
    default:
      bson_append_null(b, k, kl);
      return;
  }
}

void BM_Read_LibbsonWalk(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  bson_t whole;
  size_t offset = 0;
  // bson_init_static only refers to the bytes and copies nothing. The full validation is done once
  // here, so the timed loop measures the walk and not the check.
  if (!bson_init_static(&whole, reinterpret_cast<const uint8_t*>(d.bson.data()), d.bson.size()) ||
      !bson_validate(&whole, BSON_VALIDATE_UTF8, &offset)) {
    state.SkipWithError("libbson refused the writer's document");
    return;
  }
  for (auto _ : state) {
    bson_t b;
    bson_iter_t it;
    // An iterator can be walked only once, so each iteration opens the document again; that small
    // cost is part of the measured time.
    if (!bson_init_static(&b, reinterpret_cast<const uint8_t*>(d.bson.data()), d.bson.size()) ||
        !bson_iter_init(&it, &b)) {
      state.SkipWithError("libbson refused the document");
      break;
    }
    benchmark::DoNotOptimize(BsonWalk(&it));
  }
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}

void BM_Write_Libbson(benchmark::State& state) {
  const Doc& d = Docs(static_cast<int>(state.range(0)));
  bson_t* b = bson_new();
  for (auto _ : state) {
    // Empties the document but keeps its buffer, as out.clear() does for the tree's writers.
    bson_reinit(b);
    // The outermost level of BSON is a document without a key of its own. The root's members are
    // therefore appended straight to `b`, with index keys for the stations array; calling
    // BsonAppend on the root would nest everything under one more key.
    if (d.tree->Type() == KindArray) {
      char idx[16];
      int i = 0;
      for (const ValueRef& e : d.tree->farr()) {
        const int l = std::snprintf(idx, sizeof idx, "%d", i++);
        BsonAppend(b, std::string_view(idx, static_cast<size_t>(l)), e.get());
      }
    } else {
      for (const zubsvalue::strkv& kv : d.tree->fobject().strkvs) BsonAppend(b, kv.K, kv.V.get());
    }
    benchmark::DoNotOptimize(bson_get_data(b));
  }
  bson_destroy(b);
  Label(state, static_cast<int>(state.range(0)), d.bson.size());
}

BENCHMARK(BM_Read_LibbsonWalk)->DenseRange(0, 1);
BENCHMARK(BM_Write_Libbson)->DenseRange(0, 1);

#endif

// ---- YAML ----

const std::string& Config() {
  static const std::string text = ConfigYaml();
  return text;
}

void BM_Read_Yaml(benchmark::State& state) {
  const std::string& text = Config();
  ValueRef root = zubsvalue::NewCacheValue(KindObject);
  for (auto _ : state) {
    rt::Error err = root->LoadFromYaml(text);
    // The count is looked up only when the load succeeded. It catches a reader that accepts the
    // text but stops early or loses entries.
    if (err || root->ValueByName("plugs")->Count() < 100) {
      state.SkipWithError("the configuration did not read as expected");
      break;
    }
    benchmark::DoNotOptimize(root.get());
  }
  zubsvalue::FreeValue(root);
  state.SetLabel("config (" + std::to_string(text.size()) + " B)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Read_Yaml);

struct PlainKeys {
  std::string yaml, json;
  int64_t count = 0;
};

const PlainKeys& Keys() {
  static const PlainKeys keys = [] {
    PlainKeys k;
    ValueRef obj = zubsvalue::NewValue(KindObject);
    // The keys are all different while the values repeat after 977 entries: key station_12345 gets
    // mount-621. Lines of about 25 bytes make roughly 64,000 keys, enough for the cost of looking
    // up earlier keys to show.
    for (int i = 0; k.yaml.size() < 1580000; ++i) {
      const std::string key = "station_" + std::to_string(i);
      const std::string value = "mount-" + std::to_string(i % 977);
      k.yaml += key + ": " + value + "\n";
      obj->SetKeyString(key, value);
    }
    k.json = Json(obj.get());
    // Taken from the tree, so ReadKeys can check either format against the same number.
    k.count = obj->Count();
    return k;
  }();
  return keys;
}

template <class Load>
void ReadKeys(benchmark::State& state, const std::string& text, Load load) {
  ValueRef root = zubsvalue::NewCacheValue(KindObject);
  for (auto _ : state) {
    rt::Error err = load(root.get(), text);
    // Detects lost keys, and also keys left over from the previous iteration when a reader
    // appends, since the same root is loaded again each time.
    if (err || root->Count() != Keys().count) {
      state.SkipWithError("the object did not read as expected");
      break;
    }
    benchmark::DoNotOptimize(root.get());
  }
  zubsvalue::FreeValue(root);
  state.SetLabel("keys (" + std::to_string(text.size()) + " B)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_Read_YamlKeys(benchmark::State& state) {
  // Keys() builds both texts on its first use, here as an argument, so the building is finished
  // before ReadKeys starts its loop.
  ReadKeys(state, Keys().yaml,
           [](ZubValue* n, const std::string& b) { return n->LoadFromYaml(b); });
}
// Both key benchmarks report in milliseconds, so the factor between YAML and JSON can be read off
// directly.
BENCHMARK(BM_Read_YamlKeys)->Unit(benchmark::kMillisecond);

void BM_Read_JsonKeys(benchmark::State& state) {
  ReadKeys(state, Keys().json,
           [](ZubValue* n, const std::string& b) { return n->LoadFromJson(b, false); });
}
BENCHMARK(BM_Read_JsonKeys)->Unit(benchmark::kMillisecond);

#if ZUB_BENCH_YAMLCPP
void BM_Read_YamlCpp(benchmark::State& state) {
  const std::string& text = Config();
  for (auto _ : state) {
    // The node is made and destroyed within the iteration, so its time includes allocating and
    // freeing the whole tree, unlike BM_Read_Yaml with its reused root.
    YAML::Node n = YAML::Load(text);
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel("config (" + std::to_string(text.size()) + " B)");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Read_YamlCpp);
#endif

}  // namespace

BENCHMARK_MAIN();
