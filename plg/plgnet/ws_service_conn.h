// IWsServiceConn: what a connection of the websocket service plug-ins offers
// to the plug-ins that hear of it (the sender of the "/onconnected" event of
// "net.ws.service" and of the client frames it dispatches), so they need not
// know the connection's class.
//
//   bool OnConnected(const rt::Any& sender, ...) {
//     auto c = rt::Any(sender).As<plgnet::IWsServiceConn>();
//     if (c && !TokenOk(c->Request())) c->RequestDis();
//     else if (c) c->SendKVS({rt::Any("code"), rt::Any(0)});
//   }
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "goutils/gohttp/request.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgnet {

class IWsServiceConn {
 public:
  virtual ~IWsServiceConn() = default;
  // Queues a text, value tree (indented JSON) or bytes as one text frame;
  // empty data sends nothing; any other data is the error "未知的发送数据:%v".
  virtual rt::Error SendV(const rt::Any& data) = 0;
  // One argument: SendV; several: a new object of the key/value pairs;
  // none: the error "没有需要发送的数据".
  virtual rt::Error SendKVS(const rt::Args& args) = 0;
  virtual std::string GetSessionID() const = 0;
  // Comma lists, names trimmed; the number of names added or removed.
  virtual int SubscribleChannel(const std::string& channels) = 0;
  virtual int UnsubscribleChannel(const std::string& channels) = 0;
  // The upgrade request (without body); null once the connection has ended.
  virtual std::shared_ptr<gohttp::Request> Request() const = 0;
  // Queues {"code":-1,"msg":"token is invalid!"} and closes the connection
  // at once (the frame may be lost); nothing once it has ended.
  virtual void RequestDis() = 0;
};

}  // namespace plgnet
