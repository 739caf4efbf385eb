// The fills that turn one row of a plug-in list into an item text: the item
// template filled from the row's fields, then the process-variable
// placeholders.
//
// Template fill, for each field of the row in order (its value as text:
// strings as they are, numbers and booleans in their text form, objects and
// arrays as indented JSON; nothing escaped):
//   syntax 0 or below: every "$$<field>$$" becomes the value; then every
//     "\"$$[<field>]$$\"" (with its quotes) becomes the value, or "{}" when
//     it is empty, so an object or array goes in unquoted;
//   syntax above 0: every "[<field>]" becomes the value.
// Placeholder fill: the "$$name$$" pairs from the left; a process variable's
// text goes in JSON-escaped, and "\"$$name.object$$\"" (with its quotes)
// takes the variable's text as it is; unknown names stay, an empty name
// ends the scan.
//
//   std::string item = plgutils::FillItemPlaceholders(
//       plgutils::FillItemTemplate(R"({"id":"m-$$fid$$","type":"x"})", row, 0));
//
// Thread safety: pure functions of their arguments and the process variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace plgutils {

std::string FillItemTemplate(std::string_view templ, const wrapper::SuperValue& row,
                             int64_t syntax);

std::string FillItemPlaceholders(std::string text);

}  // namespace plgutils
