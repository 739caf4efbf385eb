/*
 * Ends a request record by closing its data-access object and dropping its trees, and turns an
 * operation's result into a reply.
 */
#include "plg/plgnet/plg_http_rec.h"

#include "MyProj/PrjHttpUtils/resp_helper.h"

namespace plgnet {

PlgHttpRec::~PlgHttpRec() { (void)Close(); }

rt::Error PlgHttpRec::Close() {
  rt::Error err;
  if (DAO != nullptr) {
    err = DAO->Close();
    // Dropping the pointer even when its Close failed means the destructor's later call finds
    // nothing left to close.
    DAO.reset();
  }
  Req = wrapper::SuperValue();
  Resp = wrapper::SuperValue();
  return err;
}

PlgHttpRecPtr NewPlgHttpRec(gohttp::ResponseWriter* w, gohttp::Request* r) {
  auto rec = std::make_shared<PlgHttpRec>(w, r);
  rec->EncodeJSONEscape = true;
  return rec;
}

void ResponseHttpOpResult(PlgHttpRec& rec, const HttpOpResult& res) {
  if (res.err) {
    rec.ResponseJSONValues("code", -1, "errcode", res.code, "msg", res.err.Message());
    return;
  }
  if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(res.result)) {
    prjhttputils::ResponseJSON2(rec.RespW, tree);
  }
}

}  // namespace plgnet
