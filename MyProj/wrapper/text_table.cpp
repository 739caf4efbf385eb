// Text tables, separated text and CSV output.
#include "MyProj/wrapper/text_table.h"

#include <string>
#include <vector>

#include "MyProj/wrapper/sv_convert.h"
#include "MyProj/wrapper/sv_text_lists.h"
#include "dedure/text.h"
#include "goutils/utils/file_rw.h"
#include "goutils/utils/text.h"
#include "rt/utf8.h"

namespace wrapper {
namespace {

// The key of column i: the header's name, else the position in decimal.
std::string ColumnKey(const std::vector<std::string>& header, size_t i) {
  return i < header.size() ? header[i] : std::to_string(i);
}

void AppendRow(const SuperValue& target, const std::vector<std::string_view>& columns,
               const std::vector<std::string>& header) {
  const SuperValue row = target.AppendObject();
  for (size_t i = 0; i < columns.size(); ++i) {
    row.SetKeyValue(ColumnKey(header, i), std::string(internal::TrimBlanks(columns[i])));
  }
}

std::vector<std::string> Names(const std::vector<std::string_view>& columns) {
  return {columns.begin(), columns.end()};
}

// Whether the field holds any character of the separator: with a separator
// of several characters ("::"), a field ending in ":" next to it would
// otherwise move the split ("x:" "::" "y" reads "x" and ":y").
bool HoldsSeparatorChar(std::string_view field, std::string_view sep) {
  for (size_t i = 0; i < sep.size();) {
    const size_t w = static_cast<size_t>(rt::DecodeRune(sep, i).width);
    if (field.find(sep.substr(i, w)) != std::string_view::npos) return true;
    i += w;
  }
  return false;
}

// One CSV field: quoted (RFC 4180) when it holds a character of the
// separator or a line break, which would otherwise split its row; as it is
// otherwise.
void AppendField(std::string& out, std::string_view field, std::string_view sep) {
  const bool quote =
      field.find_first_of("\r\n") != std::string_view::npos || HoldsSeparatorChar(field, sep);
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

int64_t TextReader2SVArray(std::istream& in, const SuperValue& target) {
  std::string sep = ",";
  std::vector<std::string> header;
  bool take_header = false;
  int64_t count = 0;
  utils::ReadPerLineEx(in, [&](int, std::string_view line) {
    const std::string_view trimmed = internal::TrimBlanks(line);
    if (trimmed.empty()) return true;
    if (trimmed.front() == '#') {
      // The line as read, without its first character: "  #x" loses a
      // blank and stays a comment.
      const std::string directive(internal::TrimBlanks(line.substr(1)));
      auto [name, value] = dedure::Split2Str(directive, "=");
      if (name == "column-spliter") {
        sep = utils::UnEscapeStr4Line(internal::TrimBlanks(value));
      } else if (name == "head-after") {
        take_header = value.empty() || IsTrueText(value);
      }
      return true;
    }
    const int limit = header.empty() || take_header ? -1 : static_cast<int>(header.size());
    const std::vector<std::string_view> columns = dedure::SplitN(trimmed, sep, limit);
    if (take_header) {
      header = Names(columns);
      take_header = false;
      return true;
    }
    AppendRow(target, columns, header);
    ++count;
    return true;
  });
  return count;
}

int64_t TextData2SVArray(std::string_view text, const SuperValue& target, std::string_view line_sep,
                         std::string_view column_sep, bool header) {
  std::vector<std::string> names;
  int64_t count = 0;
  bool first = true;
  for (std::string_view line : dedure::SplitN(text, line_sep, -1)) {
    const std::vector<std::string_view> columns = dedure::SplitN(line, column_sep, -1);
    if (first && header) {
      names = Names(columns);
    } else {
      AppendRow(target, columns, names);
      ++count;
    }
    first = false;
  }
  return count;
}

std::string SuperValue::ArrayAsCsv(std::string_view sep) const {
  std::string out;
  bool first = true;
  Range([&](const std::string&, const SuperValue& row) {
    if (first) {
      first = false;
      bool lead = true;
      row.Range([&](const std::string& key, const SuperValue&) {
        if (!lead) out.append(sep);
        lead = false;
        AppendField(out, key, sep);
        return true;
      });
      out.append("\r\n");
    }
    bool lead = true;
    row.Range([&](const std::string&, const SuperValue& cell) {
      if (!lead) out.append(sep);
      lead = false;
      AppendField(out, cell.String(), sep);
      return true;
    });
    out.append("\r\n");
    return true;
  });
  return out;
}

}  // namespace wrapper
