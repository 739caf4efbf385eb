// Regular-expression replacement with "$" templates over RE2.
//
// RE2's own rewrite strings use "\1"; the system's replacement templates use
// "$": "$$" is one "$", "$name" or "${name}" takes the longest run of letters,
// digits and "_" as the name of a group (a number names a group by index, 0
// being the whole match; a number with a leading zero is a name), an unknown
// group gives the empty text, and a "$" not followed by a name is copied.
//
//   RE2 re("(?P<k>\\w+)=(\\w+)");
//   std::string s = dedure::RegexReplaceAll(re, "a=1 b=2", "$2:${k}");  // "1:a 2:b"
//
// Thread safety: pure functions; an RE2 object may be shared between threads.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "rt/error.h"

namespace dedure {

// Appends `templ` to `dst` with its "$" references expanded from one match:
// `groups[i]` is group i of the match (a null data() for a group that did not
// take part), `ngroups` the number of entries in `groups`.
void ExpandTemplate(std::string& dst, std::string_view templ, const RE2& re,
                    const re2::StringPiece* groups, int ngroups);

// `src` with every match of `re` replaced by the expanded template. Matches
// are found left to right without overlap; an empty match right after the
// previous match is not replaced, and the search moves on by at least one
// UTF-8 character after an empty match.
// REQUIRES: re.ok().
std::string RegexReplaceAll(const RE2& re, std::string_view src, std::string_view templ);

// The compile error of a pattern that RE2 refused, as
// "error parsing regexp: <reason>: `<fragment>`".
// REQUIRES: !re.ok().
rt::Error RegexCompileError(const RE2& re);

// Options for patterns written by users: UTF-8, Perl classes and word
// boundaries, no logging of compile errors.
RE2::Options RegexOptions();

// The pattern text with every regular-expression metacharacter
// (\.+*?()|[]{}^$) preceded by a backslash.
std::string QuoteMeta(std::string_view text);

}  // namespace dedure
