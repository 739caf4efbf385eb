/*
 * Splits a text of parameter names and checks them in order. The first name that fails gets the
 * error reply and ends the check, so a request receives at most one such reply from a call.
 */
#include "apps/pkg/webs/param_check.h"

#include "dedure/text.h"
#include "rt/fmt.h"

namespace webs {

namespace {

void AnswerParamError(prjhttputils::HttpRec& rec, const std::string& msgerr) {
  rec.ResponseJSONValues("code", -1, "msg", "参数异常", "msgerr", msgerr);
}

}  // namespace

std::vector<std::string> SplitParamNames(std::string_view names) {
  std::string_view sep = " ";
  if (names.find(',') != std::string_view::npos) {
    sep = ",";
  } else if (names.find(';') != std::string_view::npos) {
    sep = ";";
  }
  std::vector<std::string> out;
  for (std::string_view n : dedure::SplitN(names, sep, -1)) out.emplace_back(n);
  return out;
}

bool checkParam(prjhttputils::HttpRec& rec, std::string_view names) {
  for (const std::string& name : SplitParamNames(names)) {
    if (rec.QryAsString(name, "").empty()) {
      AnswerParamError(rec, rt::Sprintf("[%s]参数为空", name));
      return true;
    }
  }
  return false;
}

bool checkTimeParam(prjhttputils::HttpRec& rec, std::string_view names) {
  for (const std::string& name : SplitParamNames(names)) {
    // The zero time is passed as the default, so a missing parameter and an unreadable one end in
    // the same reply.
    if (rec.QryAsDateTime(name, rt::Time()).IsZero()) {
      AnswerParamError(rec, rt::Sprintf("[%s]时间参数格式不正确", name));
      return true;
    }
  }
  return false;
}

}  // namespace webs
