// The frame functions of the websocket code, usable on any connection
// (client or server side), and the Origin a client sends by default.
//
//   rt::Error err = prjhttpws::SendWsMessage(conn, prjhttpws::kTextMessage, text);
//   prjhttpws::WsMessage m = prjhttpws::ReceiveMessage(conn);   // next whole data message
//   std::string origin = prjhttpws::DeriveOrigin("wss://h:8443/ws");   // "https://h:8443"
//
// Thread safety: as WsConn (ws_conn.h): both functions wait and must not run
// on an I/O loop thread.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "rt/error.h"

namespace prjhttpws {

// "尚未建立连接": a frame function given no connection.
const rt::Error& ErrNoConnection();

// The next data message (type 1 or 2, the whole payload). Pings are
// answered and pongs skipped on the way; a close frame ends the call with
// the error "EOF". No connection: "尚未建立连接".
WsMessage ReceiveMessage(const WsConnPtr& conn);

// Writes the bytes as one final frame of the type (1 text, 2 binary, 9
// ping); no connection: "尚未建立连接"; a write failure is answered.
rt::Error SendWsMessage(const WsConnPtr& conn, int type, std::string_view bytes);

// The Origin of a URL: "ws://" + host part gives "http://" + host part,
// "wss://" gives "https://", any other URL "http://" + the text before its
// first "/". The host part runs up to the first "/" after the scheme.
std::string DeriveOrigin(const std::string& url);

}  // namespace prjhttpws
