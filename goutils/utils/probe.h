// Probes: call a capability of an object when the object offers it.
//
// Each probe tests the value for one interface of capability.h with
// dynamic_cast and calls it on the caller's thread; the answer says whether
// the capability was there.
//
//   auto [done, err] = utils::TrySetConfig(plugin, conf);
//   if (!done) err = utils::TryObjectNotify(plugin, holder, 2, conf).err;
//
// Thread safety: the probes add no locking; the object's own rules apply.
#pragma once

#include "goutils/utils/capability.h"
#include "rt/any.h"

namespace utils {

struct SetConfigProbe {
  bool done = false;  // the object offers IConfigSet
  rt::Error err;      // what SetConfig answered
};

struct ObjectNotifyProbe {
  bool done = false;  // the object offers IObjectNotify
  rt::Any value;      // what OnObjectNotify answered
  rt::Error err;
};

struct GetBufProbe {
  rt::Bytes buf;
  bool found = false;
};

// IConfigSet: (true, SetConfig(conf)); otherwise (false, no error).
SetConfigProbe TrySetConfig(const rt::Any& obj, const rt::Any& conf);

// IObjectNotify: (true, OnObjectNotify(sender, code, data)); otherwise
// (false, none, no error).
ObjectNotifyProbe TryObjectNotify(const rt::Any& obj, const rt::Any& sender, int code,
                                  const rt::Any& data);

// The bytes of a value: bytes as they are, a text's bytes, an IGetBuf's
// GetBuf(), an IASyncTaskBlock's TryGetBuf(OnGetData()) (blocks nested more
// than 16 deep give up); anything else (empty, false).
GetBufProbe TryGetBuf(const rt::Any& v);

// ICallBack: calls CallBack(sender, err) and answers true. Otherwise an
// IASyncTaskBlock: calls OnDone(err) and answers false. Otherwise false.
bool TryCallBack(const rt::Any& obj, const rt::Any& sender, const rt::Error& err);

}  // namespace utils
