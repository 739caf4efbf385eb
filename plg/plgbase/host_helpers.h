// Small helpers of the plug-in host used across the plug-ins: file-name
// placeholders, the dispatch of data to a plug-in by capability, the value
// tree of a status request's argument, and the command-line parse of the
// host's components.
//
// File-name placeholders, replaced in this order, every occurrence:
//   "$appuuid$"    the application identity (prjconf::AppUUID)
//   "$approot$"    the program's directory
//   "$appname$"    the last path element of argument 0
//   "$configfile$" process variable "startup.config-file", else ""
//   "$cmd-addr$"   process variable "startup.cmd-addr", else ""
//   "$buildtime$"  the build-time text (prjconf::BuildTimeText)
// then the date fields of utils::ParseTimeFmt ("$yyyy$", "$mm$", …) from the
// current local time.
//
//   std::string f = plgbase::ReplacePlaceholderForFileName("log/$appname$-$yyyy$$mm$$dd$.txt");
//   rt::Error err = plgbase::TryDispatchData(target, "topic", sender, data, tag);
//
// Thread safety: every function may be called from any thread; a value tree
// answered by NewSVArgs belongs to the caller.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/flagset.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgbase {

// Fills the placeholders above, the date fields from the current time.
std::string ReplacePlaceholderForFileName(std::string_view text);
// The same with the date fields taken from `now`.
std::string ReplacePlaceholderForFileNameAt(std::string_view text, const rt::Time& now);

// Hands data to a plug-in by capability: IDispatchData (DispatchData with
// every argument), else ISendKVs (SendKVs(topic, {data}); sender and tag are
// dropped), else the error "%v不支持分发接口" with the target's text.
rt::Error TryDispatchData(const rt::Any& target, const std::string& topic,
                          const rt::Any& sender, const rt::Any& data, const rt::Any& tag);

// The value tree of a status request's first argument; `pool` chooses a tree
// from the node-slab pool:
//  - no arguments: none, no error;
//  - a SuperValue: a deep copy of it;
//  - a dedure::StrMap: an object with one text member per key;
//  - a text or bytes longer than 2 that begins with "{" and ends with "}",
//    or begins with "[" and ends with "]": the parsed JSON or the parser's
//    error;
//  - a text longer than 2 holding "=": an object filled from it as URL query
//    text (pieces between "&", split at the first "=", unescaped; empty keys
//    skipped; a malformed escape gives the empty text);
//  - anything else: none, no error.
wrapper::SVResult NewSVArgs(bool pool, const rt::Args& args);

// The host's tolerant command-line parse: a fresh set "flag-parse" that skips
// flags it does not declare; `declare` declares the caller's flags.
using utils::TryFlagParse;

}  // namespace plgbase
