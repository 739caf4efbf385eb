/*
 * Builds the handler chain that publishes a directory over HTTP, and formats sizes for display.
 * NewFileServHandler puts a FileHandler over a Dir behind StripPrefix, so the route prefix is gone
 * before the path is looked up on disk. StartHandleFileServ registers that chain under the same
 * prefix.
 */
#include "goutils/httpfs/funcs.h"

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/utils/filefn.h"
#include "rt/fmt.h"

namespace httpfs {

namespace {

class StripPrefixHandler : public gohttp::Handler {
 public:
  StripPrefixHandler(std::string prefix, gohttp::HandlerPtr next)
      : prefix_(std::move(prefix)), next_(std::move(next)) {}

  void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override {
    if (prefix_.empty()) {
      next_->ServeHTTP(w, r);
      return;
    }
    const bool path_ok = r.Url.Path.starts_with(prefix_);
    // Both forms must begin with the prefix, because the erase calls below cut by length alone.
    // With prefix "/logs/", "/logs/a.txt" becomes "a.txt", without a leading slash.
    const bool raw_ok = r.Url.RawPath.empty() || r.Url.RawPath.starts_with(prefix_);
    if (!path_ok || !raw_ok) {
      gohttp::NotFound(w, r);
      return;
    }
    // The handler gets its own copy; the caller's request keeps its paths.
    gohttp::Request inner = r;
    inner.Url.Path.erase(0, prefix_.size());
    if (!inner.Url.RawPath.empty()) inner.Url.RawPath.erase(0, prefix_.size());
    next_->ServeHTTP(w, inner);
  }
  std::string TypeName() const override { return "*httpfs.StripPrefix"; }

 private:
  const std::string prefix_;
  const gohttp::HandlerPtr next_;
};

}  // namespace

std::string HumanFilesize(int64_t size) {
  // The cast below would turn -1 into 18446744073709551615, so negative sizes are printed as they
  // are.
  if (size < 0) return rt::Sprintf("%d B", size);
  return utils::HumanFilesizeU(static_cast<uint64_t>(size));
}

gohttp::HandlerPtr StripPrefix(std::string prefix, gohttp::HandlerPtr next) {
  return std::make_shared<StripPrefixHandler>(std::move(prefix), std::move(next));
}

gohttp::HandlerPtr NewFileServHandler(std::string_view prefix, std::string_view dir, int listtype,
                                      bool list_files) {
  auto fh = std::make_shared<FileHandler>();
  fh->listtype = listtype;
  fh->ListFiles = list_files;
  fh->Root = std::make_shared<Dir>(std::string(dir));
  fh->OnAcceptRequest = [](gohttp::ResponseWriter&, gohttp::Request&) { return true; };
  return StripPrefix(std::string(prefix), fh);
}

bool StartHandleFileServ(std::string_view prefix, std::string_view dir, int listtype,
                         bool list_files) {
  // The route table has to exist before this call. It is checked first, so no handler is built in
  // vain.
  if (gohttp::DefaultGoHttpServeMux() == nullptr) return false;
  return gohttp::HttpHandle(prefix, NewFileServHandler(prefix, dir, listtype, list_files));
}

}  // namespace httpfs
