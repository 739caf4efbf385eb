// The query and update actions of the resource route. The resource scheme's
// "$sel" and "$update" definitions are not served yet: these actions answer
// code 503 and name the resource.
#include "plg/plgdb/db_base.h"

namespace plgdb {

namespace {

ActionResult NotServed(const PlgDBParamBase& param, std::string_view def) {
  return {kErrCodeConfig, rt::Errorf("[%s]的%s定义暂不支持", param.ResID, std::string(def))};
}

}  // namespace

ActionResult PlgDBBase::DBResQryList(PlgDBQryParam& param) { return NotServed(param, "$sel"); }
ActionResult PlgDBBase::DBResUpdateOne(PlgDBUpdateParam& param) {
  return NotServed(param, "$update");
}
ActionResult PlgDBBase::DBResExUpdateOne(PlgDBUpdateParam& param) {
  return NotServed(param, "$update");
}
ActionResult PlgDBBase::DBResBatchUpdate(PlgDBUpdateParam& param) {
  return NotServed(param, "$update");
}
ActionResult PlgDBBase::DBResInsertOne(PlgDBUpdateParam& param) {
  return NotServed(param, "$update");
}
ActionResult PlgDBBase::DBResDelOne(PlgDBUpdateParam& param) { return NotServed(param, "$update"); }

}  // namespace plgdb
