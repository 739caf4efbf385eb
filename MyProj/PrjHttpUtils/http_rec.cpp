/*
 * Takes one request from its query and body to its reply. Parameter getters combine two sources,
 * the query map that URLQuery fills on first use and the Req tree that the decoding calls fill, so
 * a body has to be decoded before its members can be found. Replies built from pairs collect in
 * Resp, pass TakeFlag, are serialized by innerResponseAsJSON and end in Deliver, which runs the
 * hooks around the write. Single-value JSON replies and the message-ring pages go to the writer
 * without those hooks.
 */
#include "MyProj/PrjHttpUtils/http_rec.h"

#include <algorithm>
#include <cstdint>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/gohttp/body.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"

namespace prjhttputils {

namespace {

// Changes ASCII letters alone and does not depend on the locale; other bytes, UTF-8 sequences
// included, pass through as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The match is exact, so "True" or "Yes" counts as false.
bool TrueText(std::string_view s) {
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

}  // namespace

HttpRec::HttpRec(gohttp::ResponseWriter* w, gohttp::Request* r) : RespW(w), ReqR(r) { Initial(); }

HttpRecPtr NewHttpRec(gohttp::ResponseWriter* w, gohttp::Request* r) {
  return std::make_shared<HttpRec>(w, r);
}

// A repeated call keeps existing listeners and reply members, but it turns escaping on again, so a
// caller wanting indented output must clear EncodeJSONEscape afterwards.
void HttpRec::Initial() {
  if (BeforeRespLs == nullptr) BeforeRespLs = std::make_shared<utils::Dispatch>(rt::Any(""));
  if (Resp.IsNil()) Resp = wrapper::NewSVObjectCache(false);
  EncodeJSONEscape = true;
}

rt::Any HttpRec::Self() {
  // weak_from_this gives an empty pointer for a record not owned by a shared_ptr, where
  // shared_from_this would throw.
  if (auto self = weak_from_this().lock()) return rt::Any(rt::ObjectPtr(self));
  return rt::Any();
}

// ---- Request body ----

rt::Error HttpRec::CheckReadBody() {
  // An empty BodyBuf stands for "not read yet", so after an empty body the next call reads again.
  if (!BodyBuf.empty() || ReqR == nullptr) return {};
  auto [bytes, err] = gohttp::ReadAllBody(*ReqR, MaxBodyBytes);
  BodyBuf = std::move(bytes);
  return err;
}

rt::Error HttpRec::DecodeRequestBodyAsJSONCache(bool pooled) {
  // Read into a local first, so that a read error or an already drained stream leaves the earlier
  // BodyBuf and Req alone. BodyBuf is not used as a source: after CheckReadBody has drained the
  // stream, Req becomes an empty object here even though BodyBuf is full.
  std::string bytes;
  if (ReqR != nullptr) {
    auto r = gohttp::ReadAllBody(*ReqR, MaxBodyBytes);
    if (r.err) return r.err;
    bytes = std::move(r.bytes);
  }
  if (!bytes.empty()) {
    BodyBuf = std::move(bytes);
    Req = wrapper::NewSVObjectFromBufIfErrThenNewCache(BodyBuf, pooled);
  } else if (Req.IsNil()) {
    Req = wrapper::NewSVObjectCache(pooled);
  }
  return {};
}

rt::Error HttpRec::CheckDecodeBody() {
  std::string type = ReqR != nullptr ? Lower(ReqR->Header.Get("Content-Type")) : std::string();
  if (type.find("json") != std::string::npos || type.find("text/plain") != std::string::npos) {
    DecodeRequestBodyAsJSON();
  }
  // Also reached when decoding failed, because its result is not looked at: a body over
  // MaxBodyBytes ends as an empty object.
  if (Req.IsNil()) Req = wrapper::NewSVObjectCache(false);
  return {};
}

int64_t HttpRec::GetContentLength() const { return ReqR != nullptr ? ReqR->ContentLength : -1; }

// The optional tells "not parsed" from "parsed and empty". Later changes to the request's RawQuery
// are not seen.
const gohttp::Values& HttpRec::URLQuery() {
  if (!urlQuery_) {
    urlQuery_ = ReqR != nullptr ? gohttp::ParseQuery(ReqR->Url.RawQuery) : gohttp::Values();
  }
  return *urlQuery_;
}

std::string HttpRec::QueryValue(std::string_view name) { return URLQuery().Get(name); }

// ---- Parameters ----

std::string HttpRec::QryAsStringEx(std::string_view name, std::string_view def, bool remove) {
  if (!Req.IsNil()) {
    wrapper::SuperValue node = Req.ValueByPath(name);
    if (!node.IsNil()) {
      // The text is taken before the removal. The lookup follows a dotted path but RemoveKey gets
      // the whole name as one key, so "nested.a" does not remove the inner member.
      std::string text = node.String();
      if (remove && Req.IsObject()) Req.RemoveKey(name);
      return text;
    }
  }
  std::string q = QueryValue(name);
  if (!q.empty()) return q;
  return std::string(def);
}

int64_t HttpRec::QryAsInt(std::string_view name, int64_t def) {
  std::string q = QueryValue(name);
  // Returns whether or not the value parses: with bad=abc in the query and 5 in the body the
  // result is def, not 5.
  if (!q.empty()) return utils::StrToIntDef(q, def);
  if (!Req.IsNil()) return Req.IntByPath(name, def);
  return def;
}

int64_t HttpRec::QryAsInt64(std::string_view name, int64_t def) {
  std::string q = QueryValue(name);
  if (!q.empty()) return utils::StrToInt64Def(q, def);
  if (!Req.IsNil()) return Req.Int64ByPath(name, def);
  return def;
}

double HttpRec::QryAsFloat64(std::string_view name, double def) {
  std::string text = QueryValue(name);
  if (text.empty()) {
    if (Req.IsNil()) return def;
    // Both sources pass through text, so the body's number 1.25 and its text "1.25" read alike.
    text = Req.StringByPath(name, "");
  }
  return utils::StrToFloat64Def(text, def);
}

rt::Time HttpRec::QryAsDateTime(std::string_view name, const rt::Time& def) {
  std::string q = QueryValue(name);
  if (!q.empty()) {
    rt::Zone zone = def.zone().kind == rt::ZoneKind::kUnset ? rt::Zone::Local() : def.zone();
    return utils::TryStrToTime(q, zone, def);
  }
  if (!Req.IsNil()) return Req.AsDateTime(name, def);
  return def;
}

bool HttpRec::QryAsBool(std::string_view name, bool def) {
  // An empty text in the body ends the search: with {"b":""} and ?b=yes the result is def.
  std::string s = QryAsStringEx(name, "", false);
  if (s.empty()) return def;
  return TrueText(s);
}

void HttpRec::RangeURLParam(
    const std::function<bool(const std::string& name, const std::string& value)>& fn) {
  for (const auto& [name, values] : URLQuery()) {
    // Guards front(). A repeated name is visited once: ?a=1&b=2&a=3 gives a=1 and b=2.
    if (values.empty()) continue;
    if (!fn(name, values.front())) return;
  }
}

void HttpRec::PackRequest2JSON(const wrapper::SuperValue& target) {
  // The query goes in first so that the body's members win on a shared name.
  for (const auto& [name, values] : URLQuery()) {
    if (!values.empty()) target.SetKeyString(name, values.front());
  }
  if (!Req.IsNil()) target.CopyFrom(Req);
}

std::string HttpRec::ClientAddr() const {
  return ReqR != nullptr ? GetHttpClientAddr(*ReqR) : std::string();
}

std::pair<bool, rt::Any> HttpRec::ActionEx(int kind, const rt::Args& args) {
  // Calling an unset std::function would throw, so a missing hook answers {false, none} instead.
  if (OnActionEx) return OnActionEx(kind, args);
  return {false, rt::Any()};
}

std::pair<bool, rt::Any> HttpRec::FindEx(int kind, const rt::Args& args) {
  if (OnFindEx) return OnFindEx(kind, args);
  return {false, rt::Any()};
}

// ---- Replies ----

bool HttpRec::TakeFlag() {
  // Must be 0 on entry, as a failed exchange overwrites it. The strong form does not fail
  // spuriously; without a retry loop the weak one could lose a reply.
  int32_t expected = 0;
  return RespFlag.compare_exchange_strong(expected, 1);
}

void HttpRec::Deliver(std::string_view bytes, const rt::Any& told) {
  // A veto returns before the listeners are told, and a flag the caller has taken stays taken.
  if (OnBeforeResponseFunc && !OnBeforeResponseFunc(*this)) return;
  if (BeforeRespLs != nullptr) BeforeRespLs->DoDispatch(Self(), rt::Args{told});
  // Without a writer the listeners above have been told, but the after-reply hooks do not run.
  if (RespW == nullptr) return;
  RespW->Write(bytes);
  if (AfterResponse) AfterResponse();
  const gohttp::Header& header = RespW->Header();
  if (OnResponseFunc) OnResponseFunc(header, bytes);
  // A listener must not add another one from here: growing the vector would invalidate this loop.
  for (const auto& fn : afterResponseFunc_) fn(header, bytes);
}

void HttpRec::innerResponseAsJSON(const wrapper::SuperValue& tree) {
  if (RespW == nullptr) return;
  // Set before the veto is asked, so a suppressed reply still leaves the content type in the
  // header. The flag is left to the callers.
  RespW->Header().Set("Content-Type", "application/json");
  std::string json = tree.AsJSONBytes(EncodeJSONEscape);
  Deliver(json, tree.AsAny());
}

void HttpRec::ResponseBuf(std::string_view bytes) {
  if (!TakeFlag()) return;
  Deliver(bytes, rt::Any(std::string(bytes)));
}

void HttpRec::ResponseAsJSON() {
  if (!TakeFlag()) return;
  innerResponseAsJSON(Resp);
}

void HttpRec::ResponseJSONValuesArgs(const rt::Args& args) {
  if (!TakeFlag()) return;
  // Checked after the flag is taken, so a record without a writer still becomes answered;
  // ResponseCodeAndMsg checks first and leaves the flag at 0.
  if (RespW == nullptr) return;
  if (args.size() == 1) {
    const rt::Any& v = args.front();
    wrapper::SuperValue tree = wrapper::SuperValue::FromAny(v);
    std::string bytes;
    if (!tree.IsNil()) {
      bytes = tree.AsJSONBytes(EncodeJSONEscape);
    } else if (v.kind() == rt::Kind::kText) {
      bytes = v.AsText();
    } else if (v.kind() == rt::Kind::kBytes) {
      bytes = v.AsBytes();
    } else {
      // A lone number such as 5 ends here with nothing written, yet the record counts as answered
      // and later replies are dropped.
      return;
    }
    RespW->Header().Set("Content-Type", "application/json");
    RespW->Write(bytes);
    return;
  }
  Resp.SetKeyValues(args);
  innerResponseAsJSON(Resp);
}

void HttpRec::ResponseCodeAndMsg(int64_t code, std::string_view msg) {
  if (RespW == nullptr) return;
  ResponseJSONValuesArgs(rt::Args{"code", code, "msg", std::string(msg)});
}

void HttpRec::ResponseAJSON(const wrapper::SuperValue& tree) { innerResponseAsJSON(tree); }

void HttpRec::WriteText(std::string_view text) {
  // Looks at the flag without taking it, so several pieces can follow one another, each passing
  // through Deliver and its hooks.
  if (RespFlag.load() != 0) return;
  Deliver(text, rt::Any(std::string(text)));
}

bool HttpRec::BeginJSONStream(bool envelope) {
  if (RespW == nullptr || !EncodeJSONEscape || RespFlag.load() != 0) return false;
  if (envelope &&
      (OnBeforeResponseFunc || AfterResponse || OnResponseFunc || !afterResponseFunc_.empty() ||
       (BeforeRespLs != nullptr && BeforeRespLs->Count() > 0))) {
    return false;
  }
  // The load above is an early look; another thread may answer in between, and this exchange
  // decides who writes.
  if (!TakeFlag()) return false;
  RespW->Header().Set("Content-Type", "application/json");
  return true;
}

HttpRec& HttpRec::SetValuesArgs(const rt::Args& args) {
  Resp.SetKeyValues(args);
  return *this;
}

void HttpRec::AddAfterResponseListener(HeaderBytesFunc fn) {
  afterResponseFunc_.push_back(std::move(fn));
}

// ---- Message rings ----

void HttpRec::ResponseSyncList(utils::SyncCycleList& list, std::string_view search) {
  ResponseSyncListN(list, search, 0);
}

void HttpRec::ResponseSyncListN(utils::SyncCycleList& list, std::string_view search, int64_t n) {
  if (RespW == nullptr) return;
  ResponseCycleList(*RespW, list, search, n);
}

void HttpRec::ResponseSyncListNEx(utils::SyncCycleList& list) {
  // Emptying comes before the page is written, so "clean=1" shows an empty list.
  if (QryAsInt("clean", 0) == 1) {
    while (list.RemoveFirst().ok) {
    }
  }
  int64_t max = QryAsInt("configmax", 0);
  // Clamped before the cast: 5000000000 becomes 2147483647 instead of being cut to its low 32
  // bits.
  if (max > 0) list.ConfigMaxSize(static_cast<int32_t>(std::min<int64_t>(max, INT32_MAX)));
  std::string search = QryAsStringEx("searchval", "", false);
  int64_t n = QryAsInt("n", 100);
  ResponseSyncListN(list, search, n);
}

}  // namespace prjhttputils
