/*
 * Decides the identity text of the process and keeps it in one mutex-guarded string.
 * MakeAppUUIDByStartupArgs takes a snapshot of the flag values, picks the flag text, the identity
 * file or the hardware-address checksum, and stores the outcome through SetAppUUID for AppUUID to
 * copy out. The flags must be declared and parsed before that call, or their defaults decide. The
 * mutex is not recursive, so helpers that lock it, such as CurrentFlags and SetAppUUID, must be
 * called with it free.
 */
#include "MyProj/PrjConf/app_uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "MyProj/PrjConf/crc24q.h"
#include "MyProj/PrjConf/hw_addr.h"
#include "goutils/utils/cipher.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "zubsvalue/node.h"

namespace prjconf {

namespace {

// Proves, after deciphering, that an identity file was written here.
constexpr std::string_view kFileMarker = "AID";

// Holds shared references to the values handed to the flag set, so that what the parse stores
// there can be read back later.
struct FlagHolders {
  std::shared_ptr<utils::stringValue> uuidfile;
  std::shared_ptr<utils::stringValue> uuidfile_key;
  std::shared_ptr<utils::stringValue> app_uuid;
};

std::mutex g_mu;                // guards g_flags and g_app_uuid
FlagHolders* g_flags = nullptr;  // guarded by g_mu; null until declared
std::string* g_app_uuid = nullptr;  // guarded by g_mu; null until set

struct FlagValues {
  std::string uuidfile;
  std::string key;
  std::string app_uuid;
};

// Copies all three values under one lock, so that a declaration running meanwhile cannot mix old
// and new ones. An empty key becomes the default here, which covers both undeclared flags and an
// explicit empty text.
FlagValues CurrentFlags() {
  std::lock_guard<std::mutex> lock(g_mu);
  FlagValues v;
  if (g_flags != nullptr) {
    v.uuidfile = g_flags->uuidfile->value();
    v.key = g_flags->uuidfile_key->value();
    v.app_uuid = g_flags->app_uuid->value();
  }
  if (v.key.empty()) v.key = kDefaultUUIDFileKey;
  return v;
}

std::string TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \r\n\t";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  // With " ab\n" b is 1 and e is 2, so two characters are kept.
  return std::string(s.substr(b, e - b + 1));
}

std::string Concat(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

// Whether the name exists as something other than a regular file (a
// directory, FIFO or device), which is never read or written as the
// identity file: a FIFO would block, a device never end.
bool ExistsButNotRegular(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

// Opening empties the old text at once; a failure after that leaves a partial or empty file and
// answers false.
bool WriteWhole(const std::string& name, const std::string& text) {
  // Non-blocking, so a FIFO put in its place meanwhile cannot stall the
  // open; it is then refused like anything else that is not a regular file.
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call is
  // simply repeated.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

void CmdFlagPrepareUUIDFileFunc(utils::FlagSet& fs) {
  auto holders = std::make_unique<FlagHolders>();
  holders->uuidfile = std::make_shared<utils::stringValue>("");
  holders->uuidfile_key = std::make_shared<utils::stringValue>(kDefaultUUIDFileKey);
  holders->app_uuid = std::make_shared<utils::stringValue>("");
  fs.Var(holders->uuidfile, "uuidfile", "");
  fs.Var(holders->uuidfile_key, "uuidfile-key", "");
  fs.Var(holders->app_uuid, "app-uuid", "");
  std::lock_guard<std::mutex> lock(g_mu);
  // Drops just the references held here to the earlier values; a flag set still sharing them keeps
  // them alive.
  delete g_flags;
  g_flags = holders.release();
}

void MakeAppUUIDByStartupArgs(std::string_view leading) {
  FlagValues f = CurrentFlags();
  if (!f.app_uuid.empty()) {
    SetAppUUID(f.app_uuid);
  } else if (!f.uuidfile.empty()) {
    SetAppUUID(MakeAppUUIDByUUIDFile("", leading, f.uuidfile, 0));
  } else {
    SetAppUUID(TrimBlanks(MakeAppId("", leading)));
  }
}

std::string MakeAppUUIDByUUIDFile(std::string_view first, std::string_view second,
                                  const std::string& file, int want_len) {
  const std::string name = file.empty() ? std::string(kDefaultUUIDFile) : file;
  const std::string key = UUIDFileKey();
  if (ExistsButNotRegular(name)) {
    std::fputs(rt::Sprintf("uuid file %s is not a regular file, not read or written\n", name).c_str(),
               stderr);
    return Concat(first, second, utils::RandHexString(want_len > 0 ? want_len : 6));
  }
  zubsvalue::ReadFileResult read = zubsvalue::ReadFile(name);
  if (!read.err && !read.data.empty()) {
    std::string plain = utils::Decrypt(read.data, key);
    // For "AIDCAFE01" the identity has 9 - 3 = 6 characters: want_len 0 or 6 accepts it, while 10
    // leads to a new one that overwrites the file. The marker alone is refused, so an identity
    // read from the file is never empty.
    if (plain.size() > kFileMarker.size() && plain.starts_with(kFileMarker) &&
        (want_len <= 0 || static_cast<size_t>(want_len) == plain.size() - kFileMarker.size())) {
      return Concat(first, second, std::string_view(plain).substr(kFileMarker.size()));
    }
  }
  std::string id = utils::RandHexString(want_len > 0 ? want_len : 6);
  std::string plain = std::string(kFileMarker) + id;
  // When the write fails the identity exists only in the returned text, so a later start cannot
  // read it back.
  if (!WriteWhole(name, utils::Encrypt(plain, key))) {
    std::fputs(rt::Sprintf("uuid write %s err", name).c_str(), stderr);
  }
  return Concat(first, second, id);
}

std::string MakeAppId(std::string_view first, std::string_view second) {
  uint32_t crc = Crc24Q(GetFirstMacAsStringEx());
  return TrimBlanks(Concat(first, second, rt::Sprintf("%X", crc)));
}

std::string AppUUID() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_app_uuid != nullptr ? *g_app_uuid : std::string();
}

void SetAppUUID(std::string id) {
  auto fresh = std::make_unique<std::string>(std::move(id));
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_app_uuid;
  g_app_uuid = fresh.release();
}

std::string UUIDFileKey() { return CurrentFlags().key; }

void DeferProj() {
  utils::DeferFatalRec();
  utils::CurrILogger()->Close();
}

}  // namespace prjconf
