/*
 * These helpers turn loosely typed host input into something concrete: a file name from a text
 * with placeholders, a call on whichever dispatch interface a target offers, and a value tree from
 * a status request's first argument. Nothing is kept between calls; process arguments and factory
 * variables are read afresh each time a text holding "$" or "#" is expanded. The tree builder
 * tries the typed forms first and only then looks at the characters of a text.
 */
#include "plg/plgbase/host_helpers.h"

#include <vector>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjConf/build_info.h"
#include "dedure/paths.h"
#include "dedure/strmap.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"
#include "rt/proc.h"
#include "zubsvalue/node.h"

namespace plgbase {

namespace {

// Searching resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. REQUIRES: `from` is not empty.
void ReplaceAll(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// An unregistered variable gives the empty text, which removes its placeholder from the name.
std::string VarText(const char* name) {
  utils::VarLookup v = utils::InvokeFactoryVarFunc(name, rt::Any());
  if (!v.found) return {};
  return utils::GetStrValue(v.value, "");
}

std::string AppName() {
  std::vector<std::string> args = rt::ProcessArgs();
  return args.empty() ? std::string() : dedure::PathBase(args[0]);
}

// The length bound also turns away "{}" and "[]", which therefore yield no tree in NewSVArgs.
bool Bracketed(std::string_view s) {
  if (s.size() <= 2) return false;
  return (s.front() == '{' && s.back() == '}') || (s.front() == '[' && s.back() == ']');
}

// An object filled from URL query text: one text member per non-empty key.
wrapper::SuperValue FromURLQuery(std::string_view text, bool pool) {
  wrapper::SuperValue out = wrapper::NewSVObjectCache(pool);
  zubsvalue::ZubValue* node = out.Val();
  size_t start = 0;
  // The bound includes the end so that an empty last piece is still visited: for "a=1&" the second
  // round starts at 4, the size, finds an empty key, adds nothing and breaks.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Without "=" `eq` is npos and the key is the whole piece, so "c" becomes a member with an
    // empty text.
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    dedure::StrResult k = dedure::QueryUnescape(key);
    dedure::StrResult v = dedure::QueryUnescape(val);
    std::string ktext = k.err ? std::string() : k.value;
    if (!ktext.empty()) node->SetKeyString(ktext, v.err ? std::string() : v.value);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string ReplacePlaceholderForFileName(std::string_view text) {
  return ReplacePlaceholderForFileNameAt(text, rt::Time::Now());
}

std::string ReplacePlaceholderForFileNameAt(std::string_view text, const rt::Time& now) {
  std::string out(text);
  // "#" is tested too because date fields may be written as "#hh#".
  if (out.find('$') == std::string::npos && out.find('#') == std::string::npos) return out;
  // Each pass works on the result of the one before, so a value inserted early may itself hold a
  // placeholder of a later pass.
  ReplaceAll(out, "$appuuid$", prjconf::AppUUID());
  ReplaceAll(out, "$approot$", dedure::GetCurrentDirectory());
  ReplaceAll(out, "$appname$", AppName());
  ReplaceAll(out, "$configfile$", VarText("startup.config-file"));
  ReplaceAll(out, "$cmd-addr$", VarText("startup.cmd-addr"));
  ReplaceAll(out, "$buildtime$", prjconf::BuildTimeText());
  return utils::ParseTimeFmt(out, now);
}

rt::Error TryDispatchData(const rt::Any& target, const std::string& topic,
                          const rt::Any& sender, const rt::Any& data, const rt::Any& tag) {
  // The order matters for a target with both interfaces: it gets DispatchData alone, which keeps
  // sender and tag.
  if (auto d = target.As<IDispatchData>()) return d->DispatchData(topic, sender, data, tag);
  if (auto s = target.As<ISendKVs>()) return s->SendKVs(topic, {data});
  return rt::Errorf("%v不支持分发接口", target);
}

wrapper::SVResult NewSVArgs(bool pool, const rt::Args& args) {
  if (args.empty()) return {};
  const rt::Any& first = args[0];
  if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(first)) {
    zubsvalue::ZubValue* node = sv.Val();
    return {wrapper::SuperValue(node != nullptr ? node->Clone(pool) : nullptr, pool), {}};
  }
  if (auto m = first.As<dedure::StrMap>()) {
    wrapper::SuperValue out = wrapper::NewSVObjectCache(pool);
    for (const auto& [k, v] : *m) out.Val()->SetKeyString(k, v);
    return {out, {}};
  }
  std::string_view text;
  if (first.IsText()) {
    text = first.AsText();
  } else if (first.kind() == rt::Kind::kBytes) {
    text = first.AsBytes();
  } else {
    return {};
  }
  // Brackets are tested before "=", so {"a":"x=1"} is parsed as JSON and not split as query text.
  if (Bracketed(text)) return wrapper::NewSVFromBufCache(text, pool);
  // Bytes are excluded here; they are accepted as JSON alone.
  if (first.IsText() && text.size() > 2 && text.find('=') != std::string_view::npos) {
    return {FromURLQuery(text, pool), {}};
  }
  return {};
}

}  // namespace plgbase
