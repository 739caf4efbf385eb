#include "apps/pkg/cors_tool/fetch.h"

namespace cors_tool {

prjhttpclt::TreeResult GetUrlAsJsonEx(std::string_view url) {
  return prjhttpclt::GetUrlAsJSON(url);
}

}  // namespace cors_tool
