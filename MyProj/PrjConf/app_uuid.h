// The application identity: a short text that tells installations apart,
// computed once at start-up and shown by status pages and the "$appuuid$"
// file-name placeholder. In order of preference it is the flag `app-uuid`,
// the identity kept (enciphered) in the file named by `uuidfile`, or a
// CRC-24Q of the first network interface's hardware address.
//
// Flags (declared by CmdFlagPrepareUUIDFileFunc on the caller's set):
//   uuidfile      file keeping the identity (empty: not used)
//   uuidfile-key  cipher key of that file, default "qxzv"
//   app-uuid      the identity itself, used unchanged
//
//   utils::TryFlagParse([](utils::FlagSet& fs) { prjconf::CmdFlagPrepareUUIDFileFunc(fs); });
//   prjconf::MakeAppUUIDByStartupArgs("");  std::string id = prjconf::AppUUID();
//
// Thread safety: every function may be called from any thread; the flag
// values and the identity are read and replaced as a whole under a lock.
// Two processes writing one identity file at once may leave either's text.
#pragma once

#include <string>
#include <string_view>

#include "goutils/utils/flagset.h"

namespace prjconf {

// The cipher key the identity file is written with unless `uuidfile-key`
// says otherwise.
inline constexpr char kDefaultUUIDFileKey[] = "qxzv";
// The identity file used when none is named.
inline constexpr char kDefaultUUIDFile[] = "app.uuid";

// Declares the text flags `uuidfile`, `uuidfile-key` and `app-uuid` on the
// set and resets the values MakeAppUUIDByStartupArgs reads to their defaults
// ("", "qxzv", ""); the set's parse then fills them.
void CmdFlagPrepareUUIDFileFunc(utils::FlagSet& fs);

// Sets the process identity:
//  1. `app-uuid` not empty: that text, unchanged;
//  2. else `uuidfile` not empty: MakeAppUUIDByUUIDFile("", leading, file, 0);
//  3. else MakeAppId("", leading) with blanks, CR, LF and tabs trimmed.
void MakeAppUUIDByStartupArgs(std::string_view leading);

// Reads the identity kept in `file` ("" means "app.uuid"), or makes one and
// writes the file. A file that cannot be read, is empty, does not decipher
// to the file marker and an identity, or (with `want_len` > 0) holds an
// identity of another length is replaced by a new random identity of
// `want_len` (else 6) upper-case hexadecimal digits. A failed write prints
// "uuid write %s err" to standard error and the new identity is used anyway.
// A name that exists as anything but a regular file (a directory, FIFO or
// device) is neither read nor written: "uuid file %s is not a regular file,
// not read or written" goes to standard error and a new identity is answered.
// Answers first + second + the identity.
std::string MakeAppUUIDByUUIDFile(std::string_view first, std::string_view second,
                                  const std::string& file, int want_len);

// first + second + the CRC-24Q of the hardware-address text in upper-case
// hexadecimal without leading zeros ("0" without a usable interface),
// trimmed of blanks, CR, LF and tabs at both ends.
std::string MakeAppId(std::string_view first, std::string_view second);

// The process identity ("" until set).
std::string AppUUID();
void SetAppUUID(std::string id);

// The key the identity file is read and written with: the `uuidfile-key`
// value, or "qxzv" when it is empty or was never declared.
std::string UUIDFileKey();

// Closes the fatal-record file (utils::DeferFatalRec) and the process logger.
void DeferProj();

}  // namespace prjconf
