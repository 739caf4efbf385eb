#include "plg/plgdb/db_trace.h"

#include <chrono>
#include <initializer_list>
#include <string>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "dedure/strmap.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace plgdb {

namespace {

constexpr char kMasked[] = "****";

bool OneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

std::string MaskTokenQuery(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  const size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    const size_t eq = piece.find('=');
    auto [name, err] = dedure::QueryUnescape(piece.substr(0, eq));
    if (eq != std::string_view::npos && !err && name == "token") {
      out.append(piece.substr(0, eq)).append("=").append(kMasked);
    } else {
      out.append(piece);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

std::string HeaderText(const gohttp::Header& h, std::initializer_list<std::string_view> secret) {
  std::string out;
  for (const auto& [name, values] : h) {
    out += name;
    out += ":[";
    if (OneOf(name, secret)) {
      out += kMasked;
    } else {
      for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ' ';
        out += values[i];
      }
    }
    out += "]\n";
  }
  return out;
}

}  // namespace

void StartRequestTrace(PlgDBRequest& req, std::shared_ptr<utils::SyncCycleList> list) {
  if (!list || req.ReqR == nullptr) return;
  const gohttp::Request& r = *req.ReqR;
  std::string text = rt::Sprintf("[%s]请求参数\n", prjhttputils::GetHttpClientAddr(r));
  text += rt::Sprintf("url:%s\n", MaskTokenQuery(r.RequestURI));
  text += rt::Sprintf("Method:%s\n", r.Method);
  text += HeaderText(r.Header, {"Cookie", "Authorization", "Proxy-Authorization", "Token"});
  text += "\n";
  text += req.BodyBuf;
  text += "\n";
  const auto start = std::chrono::steady_clock::now();
  req.OnResponseFunc = [list = std::move(list), head = std::move(text), start](
                           const gohttp::Header& header, std::string_view body) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::string trace = head;
    trace += rt::Sprintf("响应(%d ms)\n", static_cast<int64_t>(ms));
    trace += HeaderText(header, {"Set-Cookie"});
    trace += "\n";
    trace.append(body);
    trace += "\n";
    list->Push("[" + utils::NowString() + "]" + trace);
  };
}

}  // namespace plgdb
