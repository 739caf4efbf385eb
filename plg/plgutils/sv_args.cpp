/*
 * Hands back a first argument that is already a tree, and leaves the rest to plgbase::NewSVArgs.
 */
#include "plg/plgutils/sv_args.h"

#include "plg/plgbase/host_helpers.h"

namespace plgutils {

wrapper::SVResult NewSVArgs(bool pool, const rt::Args& args) {
  if (args.empty()) return {};
  if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(args[0])) return {sv, {}};
  const rt::Any& first = args[0];
  if (first.IsText()) {
    std::string_view t = first.AsText();
    // "{}" has just 2 characters, so it counts as not bracketed and goes on unpooled.
    const bool bracketed = t.size() > 2 && ((t.front() == '{' && t.back() == '}') ||
                                            (t.front() == '[' && t.back() == ']'));
    // URL form text makes an unpooled object.
    if (!bracketed) return plgbase::NewSVArgs(false, args);
  }
  return plgbase::NewSVArgs(pool, args);
}

}  // namespace plgutils
