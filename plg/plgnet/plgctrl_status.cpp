// The process status objects of the control plug-in.
#include <filesystem>
#include <system_error>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjConf/build_info.h"
#include "MyProj/PrjConf/hw_addr.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/startup.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/proc_figures.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// The compiler that built the program, by its own version text.
std::string ToolchainText() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its own macro has to be tested first. GCC's version text is
  // a bare number and therefore gets a prefix.
  return __VERSION__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "unknown";
#endif
}

std::string WorkDir() {
  std::error_code ec;
  // The overload with an error code does not throw: if the directory has been deleted, for
  // example, the result is an empty text.
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return "";
  return dir.string() + "/";
}

}  // namespace

// Fills both forms in one pass. The order of the calls is the order in which the members are
// listed, so a new member belongs where it should appear.
wrapper::SuperValue NetHttpPlgCtrl::ProcessStatus(const gohttp::Request& r, bool short_form) const {
  // Read once, so that "timeunixsecs" and "time" describe the same instant.
  const rt::Time now = rt::Time::Now();
  const int64_t runsecs = plgbase::RunSeconds();
  const rt::Time started = StartT();
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  st.SetKeyInt("runsecs", runsecs);
  st.SetKeyString("duration", utils::HumanTimeStr(runsecs));
  st.SetKeyString("buildtime", prjconf::BuildTimeText());
  st.SetKeyString("uuid", prjconf::AppUUID());
  st.SetKeyInt("debugmode", utils::DebugLevel());
  if (!short_form) {
    // Hashed, so the page can tell machines apart without showing the hardware address.
    st.SetKeyString("machine-uuid", utils::MD5Buf(prjconf::GetFirstMacAsStringEx()));
    st.SetKeyInt("rate-limit-block-n", BlockN());
    st.SetKeyString("rate-limit-n", RateLimitN());
    st.SetKeyString("rate-limit-n-per", RateLimitNPer());
    st.SetKeyString("toolchain", ToolchainText());
    st.SetKeyInt("plg-alive-n", plgbase::PlugAliveCount());
    st.SetKeyString("supervalue-status", rt::Sprintf("objalive-cnt:%d", wrapper::SVAliveCount()));
  }
  st.SetKeyString("addr", r.RemoteAddr);
  st.SetKeyInt("timeunixsecs", now.UnixSec());
  st.SetKeyString("meminfo", *SharedProcFigures().MemInfo());
  // A zero time means that no server has been started yet; it becomes an empty text, not a
  // formatted zero date.
  st.SetKeyString("starttime", started.IsZero() ? std::string() : utils::DateTimeString3(started));
  st.SetKeyString("workdir", WorkDir());
  st.SetKeyString("approot", utils::GetExecuteFileDirectory());
  // Added near the end, so in the short form this member stands between "approot" and "time".
  if (short_form) st.SetKeyBool("http-allow-cross-access", AllowCrossAccess());
  st.SetKeyString("time", utils::DateTimeString3(now));
  return st;
}

}  // namespace plgnet
