#include "plg/plgnet/plg_http_rec.h"

namespace plgnet {

PlgHttpRec::~PlgHttpRec() { (void)Close(); }

rt::Error PlgHttpRec::Close() {
  rt::Error err;
  if (DAO != nullptr) {
    err = DAO->Close();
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

}  // namespace plgnet
