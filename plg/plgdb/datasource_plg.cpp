/*
 * Turns each accepted form of the datasource list into JSON text, fills in the process variables,
 * parses the result and hands it to the library's loader. The plug-in itself stores nothing.
 */
#include "plg/plgdb/datasource_plg.h"

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "rt/fmt.h"
#include "zubsvalue/json_reader.h"

namespace plgdb {

std::string ParseErrorText(const rt::Error& err) {
  if (const zubsvalue::ErrorParseJson* pe = zubsvalue::AsErrorParseJson(err)) {
    // A negative offset means that none is known, so the index of the invalid character is used.
    const int64_t at = pe->Offset() >= 0 ? pe->Offset() : pe->InvalidIndex();
    return rt::Sprintf("%s(code:%d, byte:%d)", std::string(zubsvalue::String(pe->Type())),
                       static_cast<int>(pe->Type()), at);
  }
  if (err == zubsvalue::ErrInvalidJson()) return err.Message();
  // Other errors get a fixed text, since their own message might quote the input.
  return "JSON解析失败";
}

rt::Error PlgDataSourceMgr::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  const wrapper::SuperValue list = conf.ValueByName("datasource");
  std::string text;
  if (list.IsObject() || list.IsArray()) {
    text = list.AsJSONBytes(true);
  } else if (list) {
    text = list.String();
  }
  if (text.empty()) return {};
  // Done on the text before parsing, so a variable is filled wherever it stands in the list.
  text = utils::ReplacePlaceholder(text, "$$", "$$");
  auto [parsed, err] = wrapper::NewSVFromBufCache(text, false);
  if (err) {
    utils::CurrILogger()->WarnTypef(PlugId(), "解析数据源异常:%s", ParseErrorText(err));
    return {};
  }
  prjdbutils::LoadDataSourceConfig(parsed);
  parsed.Clear();
  return {};
}

factory::CreateResult CreatePlgDBDataSourceFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgDataSourceMgr>(std::move(id)), {}};
}

}  // namespace plgdb
