/*
 * Blocking helpers for one frame or message on any connection, where a null connection becomes an
 * error value instead of a crash, and a purely textual derivation of the Origin that does not
 * validate the URL.
 */
#include "MyProj/PrjHttpWs/ws_common.h"

namespace prjhttpws {

const rt::Error& ErrNoConnection() {
  static const rt::Error& e = *new rt::Error(rt::Error::New("尚未建立连接"));
  return e;
}

WsMessage ReceiveMessage(const WsConnPtr& conn) {
  if (!conn) return {0, {}, ErrNoConnection()};
  return conn->Read();
}

rt::Error SendWsMessage(const WsConnPtr& conn, int type, std::string_view bytes) {
  if (!conn) return ErrNoConnection();
  return conn->WriteFrame(type, std::string(bytes));
}

std::string DeriveOrigin(const std::string& url) {
  auto hostPart = [&](size_t skip) {
    std::string rest = url.substr(skip);
    return rest.substr(0, rest.find('/'));
  };
  if (url.rfind("ws://", 0) == 0) return "http://" + hostPart(5);
  if (url.rfind("wss://", 0) == 0) return "https://" + hostPart(6);
  return "http://" + url.substr(0, url.find('/'));
}

}  // namespace prjhttpws
