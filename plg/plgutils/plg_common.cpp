/*
 * Backs the package's small shared helpers; LogInfo and LogWarn both end in LogArgsTo, which
 * passes on the location carried by the format, f.loc.
 */
#include "plg/plgutils/plg_common.h"

#include "goutils/utils/default_logger.h"

namespace plgutils {

rt::Error ErrIllegalJSONConf() { return rt::Error::New("非法的JSON配置"); }

std::string IdOfArgs(const rt::Args& args) {
  return !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
}

void LogArgsTo(const std::string& id, utils::LogLevel level, const utils::LogFormat& f,
               const rt::Args& args) {
  utils::CurrILogger()->MsgfArgs(id, level, 1, f.text, args, f.loc);
}

}  // namespace plgutils
