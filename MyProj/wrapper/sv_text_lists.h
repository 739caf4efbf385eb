// Splitting of the dotted paths and field lists that the SuperValue writers
// and walks take. Internal to package wrapper.
//
//   auto segs = wrapper::internal::SplitAll("a.b.1", '.');   // {"a", "b", "1"}
//   auto names = wrapper::internal::NameList("id;name;");    // {"id", "name"}
//
// Thread safety: pure functions; the pieces refer into the caller's text.
#pragma once

#include <string_view>
#include <vector>

namespace wrapper::internal {

// Every piece between the separators, empty pieces included; an empty text
// is one empty piece.
std::vector<std::string_view> SplitAll(std::string_view text, char sep);

// The names of a ";" list: its pieces, a final empty piece dropped (so an
// empty list has no names).
std::vector<std::string_view> NameList(std::string_view text);

// The text without leading and trailing blanks, tabs, CR and LF.
std::string_view TrimBlanks(std::string_view text);

}  // namespace wrapper::internal
