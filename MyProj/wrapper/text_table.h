// Text tables and separated text as arrays of row objects, so that a plain
// text file can serve as a list of items (SuperValue::ArrayAsCsv writes the
// other way).
//
// TextReader2SVArray reads a stream line by line. Lines are trimmed of
// blanks, tabs, CR and LF and skipped when empty; a line beginning with "#"
// is a directive "#name=value" or a comment:
//   #column-spliter=<sep>   the column separator from here on ("," until
//                           then); the value is trimmed and its backslash
//                           escapes resolved, so "\t" is a tab;
//   #head-after[=<flag>]    with no value, an empty one or a true text
//                           ("true", "TRUE", "1", "YES", "yes", "是") the
//                           next data line is the header; any other value
//                           turns that off.
// Every other line is a row: split into all its columns while there is no
// header (keys "0", "1", ...), else into at most as many columns as the
// header has names, the last keeping the rest of the line. Header names are
// kept as split; values are trimmed.
//
// TextData2SVArray splits a whole text at a line separator and each line at
// a column separator; lines are neither trimmed nor skipped (an empty piece
// after a final line separator is a row too); with the header flag the
// first line names the columns, extra columns are keyed by position.
//
// An empty separator cuts after every UTF-8 character. Both append each row
// with AppendObject (a target that is not an array becomes one) and store
// every value as a text; both answer the number of rows appended.
//
//   wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
//   std::istringstream in("#head-after\nid,name\n1,a\n");
//   int64_t n = wrapper::TextReader2SVArray(in, rows);   // 1: [{"id":"1","name":"a"}]
//
// Thread safety: the target tree follows its one-thread rule.
#pragma once

#include <cstdint>
#include <istream>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace wrapper {

// Reads the text table of the stream into the target; a read error ends the
// reading with the rows appended so far.
int64_t TextReader2SVArray(std::istream& in, const SuperValue& target);

int64_t TextData2SVArray(std::string_view text, const SuperValue& target, std::string_view line_sep,
                         std::string_view column_sep, bool header);

}  // namespace wrapper
