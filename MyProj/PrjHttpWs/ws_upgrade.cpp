/*
 * Refuses an unfit request with an HTTP reply while the writer still owns the connection; once
 * Hijack is called, the outcome goes to `done` instead. The descriptor and the bytes already read
 * pass to detail::AcceptUpgrade, whose callback moves the result from the connection's loop to a
 * hook worker.
 */
#include "MyProj/PrjHttpWs/ws_upgrade.h"

#include <utility>

#include "MyProj/PrjHttpWs/detail/ws_conn_impl.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/url.h"

namespace prjhttpws {

namespace {

bool DefaultOriginCheck(const gohttp::Request& r) {
  std::string origin = r.Header.Get("Origin");
  return !origin.empty() && !gohttp::ParseRequestURI(origin).err;
}

}  // namespace

bool AcceptAnyOrigin(const gohttp::Request&) { return true; }

bool UpgradeWebsocket(gohttp::ResponseWriter& w, gohttp::Request& r, UpgradeDone done) {
  return UpgradeWebsocketEx(w, r, DefaultOriginCheck, std::move(done));
}

bool UpgradeWebsocketEx(gohttp::ResponseWriter& w, gohttp::Request& r, const OriginCheck& check,
                        UpgradeDone done) {
  if (r.Method != "GET") {
    gohttp::Error(w, "Method Not Allowed", gohttp::StatusMethodNotAllowed);
    return false;
  }
  if (!gohttp::HeaderValuesContainsToken(r.Header, "Connection", "upgrade") ||
      !gohttp::HeaderValuesContainsToken(r.Header, "Upgrade", "websocket")) {
    gohttp::Error(w, "not websocket protocol", gohttp::StatusBadRequest);
    return false;
  }
  // An empty check function admits the request, so the default check must be passed explicitly, as
  // UpgradeWebsocket does.
  if (check && !check(r)) {
    w.WriteHeader(gohttp::StatusForbidden);
    return false;
  }
  auto* hj = dynamic_cast<gohttp::Hijacker*>(&w);
  if (!hj) {
    gohttp::Error(w, "websocket: response does not implement Hijacker", gohttp::StatusInternalServerError);
    return false;
  }
  // The callback may run after the handler has returned, so it holds its own copy of the request
  // instead of a reference to `r`.
  auto req = std::make_shared<gohttp::Request>(r);
  req->SetBody(nullptr);
  gohttp::HijackResult hr = hj->Hijack();
  if (hr.err) {
    // No HTTP reply is possible from here on: the error reaches the owner through `done`, called
    // before this function returns.
    done(UpgradedConn{nullptr, req, hr.err});
    return true;
  }
  // Bytes the server has already read are gone from the socket; they must travel with the
  // descriptor, or early client data would be lost.
  std::string buffered = hr.conn.Buffered();
  int fd = hr.conn.Release();
  // Shared because both the posted task and the fallback below need the same callback.
  auto shared = std::make_shared<UpgradeDone>(std::move(done));
  detail::AcceptUpgrade(fd, std::move(buffered), r, [shared, req](WsConnPtr conn, rt::Error err) {
    // On the connection's loop: the owner's code runs on a hook worker.
    UpgradedConn up{std::move(conn), req, std::move(err)};
    auto c = up.conn;
    bool posted = dnet::HookWorkers()->Post([shared, up]() mutable { (*shared)(std::move(up)); });
    if (!posted) {
      if (c) c->Close();
      // No worker will run it: the owner still hears of the end, here.
      (*shared)(UpgradedConn{nullptr, req, rt::Error::New("hook workers closed")});
    }
  });
  return true;
}

}  // namespace prjhttpws
