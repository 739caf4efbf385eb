// NewSVArgs of this package: the first argument of a status request as a
// value tree, for plug-ins that read the query object the host passes to
// DoStatusRequestRequest.
//
//   auto [query, err] = plgutils::NewSVArgs(true, args);
//
// Unlike plgbase::NewSVArgs, a tree argument comes back as the very same
// handle (not a copy), so changes to the result change the caller's tree.
// Thread safety: callable from any thread; a new tree belongs to the caller.
#pragma once

#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"

namespace plgutils {

// Only the first argument counts:
//  - none: none, no error;
//  - a SuperValue: the same handle;
//  - a dedure::StrMap: an object with one text member per entry (pooled
//    nodes with `pool`);
//  - a text or bytes longer than 2 in braces or brackets: the parsed JSON
//    (pooled with `pool`), or the parser's error;
//  - another text longer than 2 holding "=": an unpooled object filled from
//    it as URL form text;
//  - anything else: none, no error.
wrapper::SVResult NewSVArgs(bool pool, const rt::Args& args);

}  // namespace plgutils
