// The XLSX reader: minizip over memory or a file, pugixml over the parts.
#include <minizip/unzip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string_view>

#include "apps/pkg/webs/xlsx.h"
#include "rt/fmt.h"

namespace webs {

namespace {

constexpr size_t kMaxColumns = 16384;      // XFD, the last column a sheet has
constexpr size_t kMaxRows = 1048576;       // the last row a sheet has
constexpr size_t kInflateChunk = 64 << 10;

// ---- Archive over memory ----

struct MemFile {
  const std::string* data;
  ZPOS64_T pos = 0;
};

voidpf ZCALLBACK MemOpen(voidpf opaque, const void*, int) { return new MemFile{static_cast<const std::string*>(opaque)}; }
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  if (f->pos >= f->data->size()) return 0;
  uLong n = static_cast<uLong>(std::min<ZPOS64_T>(size, f->data->size() - f->pos));
  std::memcpy(buf, f->data->data() + f->pos, n);
  f->pos += n;
  return n;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  ZPOS64_T base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = f->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = f->data->size(); break;
    default: return -1;
  }
  if (offset > f->data->size() || base > f->data->size() - offset) return -1;
  f->pos = base + offset;
  return 0;
}
int ZCALLBACK MemClose(voidpf, voidpf stream) {
  delete static_cast<MemFile*>(stream);
  return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) { return 0; }

class Archive {
 public:
  explicit Archive(const XlsxSource& src) {
    if (!src.file.empty()) {
      zf_ = unzOpen64(src.file.c_str());
      return;
    }
    zlib_filefunc64_def fns{};
    fns.zopen64_file = MemOpen;
    fns.zread_file = MemRead;
    fns.zwrite_file = MemWrite;
    fns.ztell64_file = MemTell;
    fns.zseek64_file = MemSeek;
    fns.zclose_file = MemClose;
    fns.zerror_file = MemError;
    fns.opaque = const_cast<std::string*>(&src.bytes);
    zf_ = unzOpen2_64("memory", &fns);
  }
  ~Archive() {
    if (zf_) unzClose(zf_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  bool ok() const { return zf_ != nullptr; }

  // The entry's bytes; nullopt when it is missing or cannot be inflated.
  std::optional<std::string> Read(const std::string& name) {
    if (unzLocateFile(zf_, name.c_str(), 1) != UNZ_OK) return std::nullopt;
    if (unzOpenCurrentFile(zf_) != UNZ_OK) return std::nullopt;
    std::string out;
    int n = 0;
    for (;;) {
      const size_t old = out.size();
      out.resize(old + kInflateChunk);
      n = unzReadCurrentFile(zf_, out.data() + old, static_cast<unsigned>(kInflateChunk));
      out.resize(old + static_cast<size_t>(std::max(n, 0)));
      if (n <= 0) break;
    }
    const int closed = unzCloseCurrentFile(zf_);  // UNZ_CRCERROR for a damaged entry
    if (n < 0 || closed != UNZ_OK) return std::nullopt;
    return out;
  }

 private:
  unzFile zf_ = nullptr;
};

// ---- XML helpers ----

std::string_view Local(const char* name) {
  std::string_view n(name);
  size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

template <class Fn>
void ForChildren(const pugi::xml_node& node, std::string_view local, Fn fn) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == local) fn(c);
  }
}

pugi::xml_node Child(const pugi::xml_node& node, std::string_view local) {
  pugi::xml_node found;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && Local(c.name()) == local) return c;
  }
  return found;
}

// The text of a string item: its <t>, or its runs' <t> joined (phonetic
// runs left out).
std::string ItemText(const pugi::xml_node& si) {
  std::string out;
  for (pugi::xml_node c = si.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = Local(c.name());
    if (n == "t") {
      out += c.text().get();
    } else if (n == "r") {
      if (pugi::xml_node t = Child(c, "t")) out += t.text().get();
    }
  }
  return out;
}

bool LoadXml(pugi::xml_document& doc, const std::string& bytes) {
  return doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata)
      .status == pugi::status_ok;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "xl/" joined with a relationship target ("worksheets/sheet1.xml",
// "/xl/worksheets/sheet1.xml", "../xl/x.xml" kept simple).
std::string PartPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::string base = "xl/";
  while (target.substr(0, 3) == "../") {
    target.remove_prefix(3);
    base.clear();
  }
  return base + std::string(target);
}

// A cell reference's column (0-based) and row (1-based); false when it is
// not one.
bool ParseRef(std::string_view ref, size_t& col, size_t& row) {
  size_t i = 0, c = 0, r = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    c = c * 26 + static_cast<size_t>((ref[i] | 0x20) - 'a' + 1);
    if (c > kMaxColumns) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = r * 10 + static_cast<size_t>(ref[i] - '0');
    if (r > kMaxRows) return false;
  }
  if (r == 0) return false;
  col = c - 1;
  row = r;
  return true;
}

// The built-in number formats that show digits only.
const char* BuiltinFormat(int id) {
  switch (id) {
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    default: return "";
  }
}

struct Styles {
  std::vector<std::string> xfFormat;  // format code of each cell style
};

Styles ReadStyles(Archive& zip) {
  Styles s;
  auto bytes = zip.Read("xl/styles.xml");
  pugi::xml_document doc;
  if (!bytes || !LoadXml(doc, *bytes)) return s;
  pugi::xml_node root = doc.document_element();
  std::map<int, std::string> custom;
  ForChildren(Child(root, "numFmts"), "numFmt", [&](const pugi::xml_node& f) {
    custom[f.attribute("numFmtId").as_int(-1)] = f.attribute("formatCode").value();
  });
  ForChildren(Child(root, "cellXfs"), "xf", [&](const pugi::xml_node& xf) {
    int id = xf.attribute("numFmtId").as_int(0);
    auto it = custom.find(id);
    s.xfFormat.push_back(it != custom.end() ? it->second : BuiltinFormat(id));
  });
  return s;
}

// The decimals of a digit format ("0", "0.00", "#,##0.000"), and whether it
// groups thousands; nullopt for every other format.
struct DigitFormat {
  int decimals = 0;
  bool group = false;
};
std::optional<DigitFormat> ParseDigitFormat(std::string_view code) {
  DigitFormat f;
  if (code.substr(0, 4) == "#,##") {
    f.group = true;
    code.remove_prefix(4);
  }
  if (code.empty() || code.front() != '0') return std::nullopt;
  code.remove_prefix(1);
  if (code.empty()) return f;
  if (code.front() != '.') return std::nullopt;
  code.remove_prefix(1);
  if (code.empty() || code.size() > 30) return std::nullopt;
  for (char c : code) {
    if (c != '0') return std::nullopt;
  }
  f.decimals = static_cast<int>(code.size());
  return f;
}

std::string Group(const std::string& fixed) {
  size_t start = fixed[0] == '-' ? 1 : 0;
  size_t point = fixed.find('.');
  size_t int_end = point == std::string::npos ? fixed.size() : point;
  std::string out = fixed.substr(0, start);
  for (size_t i = start; i < int_end; ++i) {
    out += fixed[i];
    size_t left = int_end - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  out += fixed.substr(int_end);
  return out;
}

}  // namespace

namespace {

// The shortest fixed-point text that reads back to v ("-0" as "0").
std::string Shortest(double v) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return "";
  std::string text(buf, res.ptr);
  return text == "-0" ? "0" : text;
}

// A fixed-point text rounded half away from zero to `decimals` places, as
// spreadsheets show it.
std::string RoundText(const std::string& text, int decimals) {
  const bool neg = !text.empty() && text[0] == '-';
  std::string digits = text.substr(neg ? 1 : 0);
  size_t point = digits.find('.');
  std::string ip = digits.substr(0, point);
  std::string fp = point == std::string::npos ? "" : digits.substr(point + 1);
  const bool up = static_cast<int>(fp.size()) > decimals && fp[decimals] >= '5';
  fp.resize(decimals, '0');
  std::string all = ip + fp;
  if (up) {
    int i = static_cast<int>(all.size()) - 1;
    for (; i >= 0 && all[i] == '9'; --i) all[i] = '0';
    if (i < 0) {
      all.insert(all.begin(), '1');
    } else {
      ++all[i];
    }
  }
  std::string out = all.substr(0, all.size() - decimals);
  if (decimals > 0) out += "." + all.substr(all.size() - decimals);
  if (neg && out.find_first_not_of("0.") != std::string::npos) out.insert(out.begin(), '-');
  return out;
}

}  // namespace

std::string DisplayNumber(const std::string& stored, const std::string& format_code) {
  double v = 0;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + stored.size(), v);
  if (ec != std::errc() || end != stored.data() + stored.size()) return stored;
  std::string text = Shortest(v);
  if (text.empty()) return stored;
  if (std::optional<DigitFormat> f = ParseDigitFormat(format_code)) {
    text = RoundText(text, f->decimals);
    return f->group ? Group(text) : text;
  }
  return text;
}

XlsxSheet ReadXlsxSheet(const XlsxSource& src, const std::string& name, size_t max_cols) {
  max_cols = std::min(max_cols, kMaxColumns);
  XlsxSheet out;
  auto bad = [&out](const char* what) {
    out.err = rt::Error::New(what);
    return out;
  };
  Archive zip(src);
  if (!zip.ok()) return bad("not a zip archive");
  auto wb_bytes = zip.Read("xl/workbook.xml");
  pugi::xml_document wb;
  if (!wb_bytes || !LoadXml(wb, *wb_bytes)) return bad("no workbook part");
  std::string rid;
  bool found = false;
  ForChildren(Child(wb.document_element(), "sheets"), "sheet", [&](const pugi::xml_node& s) {
    if (found || !EqualFoldASCII(s.attribute("name").value(), name)) return;
    found = true;
    for (pugi::xml_attribute a = s.first_attribute(); a; a = a.next_attribute()) {
      if (std::strchr(a.name(), ':') && Local(a.name()) == "id") rid = a.value();
    }
  });
  if (!found) return out;  // a workbook without that sheet

  auto rel_bytes = zip.Read("xl/_rels/workbook.xml.rels");
  pugi::xml_document rels;
  if (!rel_bytes || !LoadXml(rels, *rel_bytes)) return bad("no workbook relationships");
  std::string target;
  ForChildren(rels.document_element(), "Relationship", [&](const pugi::xml_node& r) {
    if (rid == r.attribute("Id").value()) target = r.attribute("Target").value();
  });
  if (target.empty()) return bad("sheet part not found");

  std::vector<std::string> shared;
  if (auto ss = zip.Read("xl/sharedStrings.xml")) {
    pugi::xml_document doc;
    if (!LoadXml(doc, *ss)) return bad("bad shared strings");
    ForChildren(doc.document_element(), "si", [&](const pugi::xml_node& si) { shared.push_back(ItemText(si)); });
  }
  Styles styles = ReadStyles(zip);

  auto sheet_bytes = zip.Read(PartPath(target));
  pugi::xml_document sheet;
  if (!sheet_bytes || !LoadXml(sheet, *sheet_bytes)) return bad("bad sheet part");
  out.found = true;
  size_t next_row = 1;
  bool broken = false;
  ForChildren(Child(sheet.document_element(), "sheetData"), "row", [&](const pugi::xml_node& row) {
    if (broken) return;
    size_t r = row.attribute("r").as_ullong(next_row);
    if (r < next_row || r > kMaxRows) {  // rows come in ascending order
      broken = true;
      return;
    }
    out.rows.resize(r);
    std::vector<std::string>& cells = out.rows[r - 1];
    size_t next_col = 0;
    ForChildren(row, "c", [&](const pugi::xml_node& c) {
      if (broken) return;
      size_t col = next_col, ref_row = r;
      if (pugi::xml_attribute ref = c.attribute("r"); ref && !ParseRef(ref.value(), col, ref_row)) {
        broken = true;
        return;
      }
      if (col >= max_cols) return;  // beyond the columns asked for
      next_col = col + 1;
      std::string_view type = c.attribute("t").value();
      std::string v = Child(c, "v").text().get();
      std::string text;
      if (type == "s") {
        size_t idx = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
        if (ec != std::errc() || p != v.data() + v.size() || idx >= shared.size()) {
          broken = true;
          return;
        }
        text = shared[idx];
      } else if (type == "inlineStr") {
        text = ItemText(Child(c, "is"));
      } else if (type == "b") {
        text = v == "1" ? "TRUE" : "FALSE";
      } else if (type == "str" || type == "e" || type == "d") {
        text = v;
      } else {
        size_t s = c.attribute("s").as_uint(0);
        text = v.empty() ? v : DisplayNumber(v, s < styles.xfFormat.size() ? styles.xfFormat[s] : "");
      }
      if (text.empty()) return;
      if (cells.size() <= col) cells.resize(col + 1);
      cells[col] = std::move(text);
    });
    next_row = r + 1;
  });
  if (broken) return bad("bad cell");
  while (!out.rows.empty() && out.rows.back().empty()) out.rows.pop_back();
  return out;
}

}  // namespace webs
