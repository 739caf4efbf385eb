// HttpRec: one HTTP exchange of a JSON API, with its parameters and its
// reply envelope.
//
// The record parses the URL query once, reads the body (bounded) into its
// request tree, and answers once: the first answering operation takes the
// answered flag (one compare-and-swap) and later ones do nothing. Text
// parameters prefer the JSON body, typed parameters the URL query (see the
// getters). JSON replies are objects whose first member is "code" (0
// success, -1 failure, 401 a refused web token), then "msg" and the data
// members, built from key/value pairs in call order.
//
//   auto rec = prjhttputils::NewHttpRec(&w, &r);
//   rec->DecodeRequestBodyAsJSON();
//   int64_t page = rec->QryAsInt("page", 1);
//   rec->ResponseJSONValues("code", 0, "msg", "成功", "list", list);
//
// Reply sequence (ResponseBuf, ResponseAsJSON, ResponseAJSON, WriteText and
// the key/value ResponseJSONValues): JSON operations stop without a writer,
// else set Content-Type "application/json"; the veto hook OnBeforeResponseFunc
// may suppress the reply; the before-reply listeners are told (record,
// [content]); the content is written (not without a writer); then the
// after-reply hooks run: AfterResponse, OnResponseFunc, then each listener
// added with AddAfterResponseListener, with the reply header and the bytes.
//
// Thread safety: a record serves one request on that request's thread; only
// the answered flag is atomic, so a late answer from another thread and one
// from the request's thread cannot both be written. The writer and request
// must outlive every reply operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/dispatch.h"
#include "goutils/utils/sync_cycle_list.h"
#include "rt/any.h"
#include "rt/object.h"
#include "rt/time.h"

namespace prjhttputils {

// The most body bytes a record reads into BodyBuf (a longer body is a read
// error, gohttp::ErrBodyTooLarge, and is not parsed; one declared longer is
// not read at all).
inline constexpr int64_t kDefaultMaxBodyBytes = 64 << 20;

class HttpRec : public rt::Object, public std::enable_shared_from_this<HttpRec> {
 public:
  using HeaderBytesFunc = std::function<void(const gohttp::Header& header, std::string_view body)>;
  using ExFunc = std::function<std::pair<bool, rt::Any>(int kind, const rt::Args& args)>;

  // Use NewHttpRec; a record made otherwise tells its listeners a none sender.
  HttpRec(gohttp::ResponseWriter* w, gohttp::Request* r);

  // Makes the before-reply listener list and an empty reply object when
  // missing; JSON escaping on.
  void Initial();

  // ---- Fields ----
  std::atomic<int32_t> RespFlag{0};  // 0 until answered, then 1
  gohttp::ResponseWriter* RespW = nullptr;  // none: replies reach no network
  gohttp::Request* ReqR = nullptr;
  wrapper::SuperValue Req;   // the request tree (from the JSON body), or none
  wrapper::SuperValue Resp;  // the reply tree, an empty object from creation
  std::string BodyBuf;       // the raw body once read
  bool EncodeJSONEscape = true;  // compact with \u escapes; false: indented UTF-8
  int64_t MaxBodyBytes = kDefaultMaxBodyBytes;
  rt::Any TagData;                             // the owner's slot; unused here
  std::function<bool(int)> OnAction;           // reserved; never called here
  std::function<bool()> BeforeResponse;        // reserved; never called here
  std::function<void()> AfterResponse;         // first after-reply hook
  HeaderBytesFunc OnResponseFunc;              // second after-reply hook
  std::function<bool(HttpRec&)> OnBeforeResponseFunc;  // veto: false suppresses the reply
  std::shared_ptr<utils::Dispatch> BeforeRespLs;       // told (record, [content])
  ExFunc OnActionEx;
  ExFunc OnFindEx;

  // ---- Request body ----
  // Reads the whole body into BodyBuf when it is empty; the read error.
  rt::Error CheckReadBody();
  // Reads the rest of the body: a read error is answered and nothing
  // changes; a non-empty body becomes BodyBuf and is parsed into Req
  // (whatever JSON value it holds; an empty object when it does not parse);
  // an empty body makes Req an empty object when it is none. Pooled: the
  // tree's nodes come from a pooled slab.
  rt::Error DecodeRequestBodyAsJSONCache(bool pooled);
  rt::Error DecodeRequestBodyAsJSON() { return DecodeRequestBodyAsJSONCache(false); }
  // Decodes the body when the Content-Type holds "json" or "text/plain"
  // (either case), then makes Req an empty object when it is still none.
  // Answers no error.
  rt::Error CheckDecodeBody();
  // The declared body length (-1 when unknown).
  int64_t GetContentLength() const;
  // The URL query, parsed on first use and kept.
  const gohttp::Values& URLQuery();

  // ---- Parameters (name, default) ----
  // 1. Req has a node at the dotted path: its text form (even when empty);
  //    with `remove` and an object root the root member named exactly `name`
  //    is removed. 2. The query value when not empty. 3. The default.
  std::string QryAsStringEx(std::string_view name, std::string_view def, bool remove);
  std::string QryAsString(std::string_view name, std::string_view def) {
    return QryAsStringEx(name, def, false);
  }
  std::string StringByName(std::string_view name, std::string_view def) {
    return QryAsStringEx(name, def, false);
  }
  // 1. A non-empty query value as a signed decimal integer (the default when
  //    it does not parse; Req is not consulted). 2. Req's integer at the path.
  //    3. The default.
  int64_t QryAsInt(std::string_view name, int64_t def);
  int64_t IntByName(std::string_view name, int64_t def) { return QryAsInt(name, def); }
  // As QryAsInt, the query value read decimal, else hexadecimal after "0x".
  int64_t QryAsInt64(std::string_view name, int64_t def);
  // The non-empty query value, else Req's text at the path (the default at
  // once without Req), read as a float; the default when it does not parse.
  double QryAsFloat64(std::string_view name, double def);
  // The non-empty query value read by utils::TryStrToTime in the default's
  // zone (local when it has none), else Req's member of that name as a time,
  // else the default.
  rt::Time QryAsDateTime(std::string_view name, const rt::Time& def);
  // QryAsStringEx(name, "", false): empty gives the default; "true", "TRUE",
  // "1", "YES", "yes", "是" true; anything else false.
  bool QryAsBool(std::string_view name, bool def);

  // Calls fn with each query name and its first value until it answers false.
  void RangeURLParam(const std::function<bool(const std::string& name, const std::string& value)>& fn);
  // Query parameters as text members of the target, then Req's members
  // copied over them.
  void PackRequest2JSON(const wrapper::SuperValue& target);
  // GetHttpClientAddr of the request.
  std::string ClientAddr() const;
  std::pair<bool, rt::Any> ActionEx(int kind, const rt::Args& args);
  std::pair<bool, rt::Any> FindEx(int kind, const rt::Args& args);

  // ---- Replies ----
  void ResponseBuf(std::string_view bytes);
  void ResponseText(std::string_view text) { ResponseBuf(text); }
  // Takes the flag and writes Resp.
  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }
  // Takes the flag. One argument: a tree, a text or bytes (already JSON) is
  // written as is under "application/json" without veto, listeners or
  // hooks; any other single value writes nothing. Otherwise key/value pairs
  // are set in Resp (an odd count raises the fault "kv Pairs 长度必须是双数")
  // and Resp is written.
  void ResponseJSONValuesArgs(const rt::Args& args);
  template <class... T>
  void ResponseJSONValues(const T&... args) {
    ResponseJSONValuesArgs(rt::Args{ArgOf(args)...});
  }
  // {"code": code, "msg": msg}; nothing (flag untouched) without a writer.
  void ResponseCodeAndMsg(int64_t code, std::string_view msg);
  // Writes the tree whether or not the record was answered; takes no flag.
  void ResponseAJSON(const wrapper::SuperValue& tree);
  // Writes a piece of a reply while the record is not answered; takes no flag.
  void WriteText(std::string_view text);
  // Starts a JSON reply that the caller writes to RespW itself, in pieces
  // as it makes them (a large list), in place of a tree written whole: takes
  // the flag and sets Content-Type "application/json". `envelope`: the reply
  // stands for one of ResponseAsJSON, whose hooks (veto, before-reply
  // listeners, after-reply hooks) need it whole, so none may be set; else
  // for a single tree of ResponseJSONValues, which has none. False, with
  // nothing done, when the record was answered, has no writer, writes
  // indented JSON, or with `envelope` has a hook: the caller then builds the
  // tree and answers as usual.
  bool BeginJSONStream(bool envelope);
  // Sets pairs in Resp for a later ResponseAsJSON.
  HttpRec& SetValuesArgs(const rt::Args& args);
  template <class... T>
  HttpRec& SetValues(const T&... args) {
    return SetValuesArgs(rt::Args{ArgOf(args)...});
  }
  void AddAfterResponseListener(HeaderBytesFunc fn);

  // Message-ring pages, written directly (no flag, no hooks): every matching
  // line, at most n (0: all), or driven by the query ("clean" 1 empties the
  // list, "configmax" > 0 sets its size, "searchval", "n" default 100).
  void ResponseSyncList(utils::SyncCycleList& list, std::string_view search);
  void ResponseSyncListN(utils::SyncCycleList& list, std::string_view search, int64_t n);
  void ResponseSyncListNEx(utils::SyncCycleList& list);

 private:
  static rt::Any ArgOf(const wrapper::SuperValue& v) { return v.AsAny(); }
  template <class T>
  static rt::Any ArgOf(const T& v) {
    return rt::Any(v);
  }
  bool TakeFlag();
  rt::Any Self();
  // Steps 2 to 5 of the reply sequence for the bytes; `told` is what the
  // before-reply listeners get.
  void Deliver(std::string_view bytes, const rt::Any& told);
  void innerResponseAsJSON(const wrapper::SuperValue& tree);
  // The value of the name in the URL query, or "".
  std::string QueryValue(std::string_view name);

  std::optional<gohttp::Values> urlQuery_;
  std::vector<HeaderBytesFunc> afterResponseFunc_;
};

using HttpRecPtr = std::shared_ptr<HttpRec>;

// A record for the exchange (Initial done).
HttpRecPtr NewHttpRec(gohttp::ResponseWriter* w, gohttp::Request* r);

}  // namespace prjhttputils
