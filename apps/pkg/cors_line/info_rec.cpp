/*
 * Builds a record from its key, with two separate empty objects as data.
 */
#include "apps/pkg/cors_line/info_rec.h"

#include <utility>

namespace cors_line {

InfoRec::InfoRec(std::string fid)
    : Fid(std::move(fid)),
      Data(wrapper::NewSVObjectCache(false)),
      Data2(wrapper::NewSVObjectCache(false)) {}

}  // namespace cors_line
