// UpgradeWebsocket: the server side of the websocket opening handshake for a
// handler of the route table, on the same listener as HTTP.
//
// The handler checks the request (GET, a websocket upgrade, an Origin that
// is a valid URL), takes the connection over from the HTTP server (it leaves
// the server's time-outs; no Beast time-outs and no pings are set) and
// completes the handshake on the shared network I/O loops
// (goutils/dnet/io_loops.h). The new connection is handed to `done` on a
// hook worker, never on an I/O thread, so `done` may block. Services that
// keep their own connections (the topic service, the websocket service
// plug-ins) are built on it; read and write with the frame functions of
// ws_common.h or the WsConn methods. A `done` that reads in a blocking loop
// holds a hook worker for the connection's life; a service meant for many
// connections chains WsConn::AsyncRead instead and hands each message to
// the hook workers, as WsSvrConn does (no thread per connection).
//
//   void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override {
//     prjhttpws::UpgradeWebsocket(w, r, [](prjhttpws::UpgradedConn up) {
//       if (!up.err) Serve(up.conn, up.request);   // a hook worker: may block
//     });
//   }
//
// Thread safety: call from the HTTP handler of the request, once.
#pragma once

#include <functional>
#include <memory>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/error.h"

namespace prjhttpws {

// The result of a taken-over upgrade: the connection and a copy of the
// upgrade's request (without body), or the handshake's error (the socket is
// then closed).
struct UpgradedConn {
  WsConnPtr conn;
  std::shared_ptr<gohttp::Request> request;
  rt::Error err;
};
using UpgradeDone = std::function<void(UpgradedConn up)>;

// Answers false after replying itself when the request is refused: a method
// other than GET (405), no websocket upgrade (400), an Origin missing or not
// a valid URL (403), a writer that cannot hand its connection over (500);
// `done` is then not called. Otherwise the connection is taken over, the
// handler must write nothing more, `done` runs once (also when the
// handshake fails, or with "hook workers closed" as the process ends) and
// the answer is true.
bool UpgradeWebsocket(gohttp::ResponseWriter& w, gohttp::Request& r, UpgradeDone done);

// The origin check of a handshake: true admits the request, false answers
// 403.
using OriginCheck = std::function<bool(const gohttp::Request& r)>;
// An origin check that admits every request, the Origin header missing or
// not a URL included (services whose clients send none).
bool AcceptAnyOrigin(const gohttp::Request& r);
// UpgradeWebsocket with the service's own origin check in place of the
// default one (an Origin that is a valid URL).
bool UpgradeWebsocketEx(gohttp::ResponseWriter& w, gohttp::Request& r, const OriginCheck& check,
                        UpgradeDone done);

}  // namespace prjhttpws
