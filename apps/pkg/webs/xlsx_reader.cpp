// The XLSX reader: minizip over memory or a file, the pull reader over the
// parts, everything inflated or kept taken from one budget per read.
#include <minizip/unzip.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "apps/pkg/webs/xlsx.h"
#include "apps/pkg/webs/xml_pull.h"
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

// What one read may inflate and keep: every part inflated counts in full
// (also once it is dropped), and so do the shared strings, styles and
// cells it keeps.
class Budget {
 public:
  explicit Budget(const XlsxLimits& limits) : limits_(limits) {}
  size_t PartLimit() const { return limits_.part_bytes; }
  size_t Left() const { return limits_.total_bytes - std::min(used_, limits_.total_bytes); }
  bool Take(size_t n) {
    if (n > Left()) return false;
    used_ += n;
    return true;
  }

 private:
  XlsxLimits limits_;
  size_t used_ = 0;
};

rt::Error TooLarge(std::string_view what) {
  return rt::Errorf("workbook too large: %s past its bound", std::string(what));
}

struct PartRead {
  bool found = false;
  std::string bytes;
  rt::Error err;
};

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

  // The size the archive declares for the entry; none when it is missing.
  std::optional<uint64_t> DeclaredSize(const std::string& name) {
    unz_file_info64 info{};
    if (unzLocateFile(zf_, name.c_str(), 1) != UNZ_OK ||
        unzGetCurrentFileInfo64(zf_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return std::nullopt;
    }
    return info.uncompressed_size;
  }

  // The entry's bytes, taken from the budget. An entry that declares, or
  // inflates to, more than one part may hold or than the budget has left
  // is refused as soon as that shows; one that cannot be inflated is an
  // error.
  PartRead Read(const std::string& name, Budget& budget) {
    PartRead r;
    const std::optional<uint64_t> declared = DeclaredSize(name);
    if (!declared) return r;
    r.found = true;
    const size_t cap = std::min(budget.PartLimit(), budget.Left());
    if (*declared > cap) {
      r.err = TooLarge(name);
      return r;
    }
    if (unzOpenCurrentFile(zf_) != UNZ_OK) {
      r.err = rt::Errorf("cannot inflate %s", name);
      return r;
    }
    r.bytes.reserve(static_cast<size_t>(*declared) + 1);
    int n = 0;
    bool over = false;
    for (;;) {
      const size_t old = r.bytes.size();
      r.bytes.resize(old + kInflateChunk);
      n = unzReadCurrentFile(zf_, r.bytes.data() + old, static_cast<unsigned>(kInflateChunk));
      r.bytes.resize(old + static_cast<size_t>(std::max(n, 0)));
      if (r.bytes.size() > cap) {
        over = true;
        break;
      }
      if (n <= 0) break;
    }
    const int closed = unzCloseCurrentFile(zf_);  // UNZ_CRCERROR for a damaged entry
    if (over || n < 0 || closed != UNZ_OK || !budget.Take(r.bytes.size())) {
      r.err = over ? TooLarge(name) : rt::Errorf("cannot inflate %s", name);
      r.bytes = std::string();
    }
    return r;
  }

 private:
  unzFile zf_ = nullptr;
};

// ---- Parts ----

using internal::XmlPull;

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

// An integer attribute as the old reader took it: a leading sign and
// digits; `def` when absent, 0 when not a number.
int64_t IntAttr(const XmlPull& x, std::string_view name, int64_t def) {
  bool found = false;
  const std::string v = x.Attr(name, &found);
  if (!found) return def;
  int64_t out = 0;
  std::string_view t = v;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::from_chars(t.data(), t.data() + t.size(), out);
  return out;
}

// The collector of a string item's text (<si> or <is> at depth `base`):
// its own <t> elements, or the first <t> of each run <r> (phonetic runs
// left out).
class ItemText {
 public:
  void Start(const XmlPull& x, size_t base) {
    const size_t d = x.Depth();
    if (d == base + 1) {
      run_ = x.Local() == "r";
      run_t_seen_ = false;
      if (x.Local() == "t") collect_depth_ = d;
    } else if (d == base + 2 && run_ && !run_t_seen_ && x.Local() == "t") {
      run_t_seen_ = true;
      collect_depth_ = d;
    }
  }
  void End(const XmlPull& x, size_t base) {
    if (x.Depth() == collect_depth_) collect_depth_ = 0;
    if (x.Depth() == base + 1) run_ = false;
  }
  void Text(const XmlPull& x) {
    if (collect_depth_ != 0 && x.Depth() == collect_depth_) text_ += x.Text();
  }
  std::string Take() {
    std::string out = std::move(text_);
    text_.clear();
    collect_depth_ = 0;
    run_ = run_t_seen_ = false;
    return out;
  }

 private:
  std::string text_;
  size_t collect_depth_ = 0;  // depth of the <t> being read, 0 outside
  bool run_ = false;
  bool run_t_seen_ = false;
};

// The shared strings, packed: each item's end offset in one text.
struct SharedStrings {
  std::string pool;
  std::vector<uint32_t> ends;
  size_t size() const { return ends.size(); }
  std::string_view at(size_t i) const {
    const uint32_t b = i == 0 ? 0 : ends[i - 1];
    return std::string_view(pool).substr(b, ends[i] - b);
  }
};

rt::Error ReadShared(const std::string& bytes, Budget& budget, SharedStrings& out) {
  XmlPull x(bytes);
  ItemText item;
  bool in_si = false;
  for (XmlPull::Event ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
    switch (ev) {
      case XmlPull::kBad:
        return rt::Error::New("bad shared strings");
      case XmlPull::kStart:
        if (x.Depth() == 2 && x.Local() == "si") {
          in_si = true;
        } else if (in_si) {
          item.Start(x, 2);
        }
        break;
      case XmlPull::kEnd:
        if (x.Depth() == 2 && in_si) {
          in_si = false;
          const std::string text = item.Take();
          if (!budget.Take(text.size() + sizeof(uint32_t))) return TooLarge("shared strings");
          out.pool += text;
          out.ends.push_back(static_cast<uint32_t>(out.pool.size()));
        } else if (in_si) {
          item.End(x, 2);
        }
        break;
      case XmlPull::kText:
        if (in_si) item.Text(x);
        break;
      case XmlPull::kDone:
        break;
    }
  }
  return {};
}

// The built-in number formats that show digits only.
const char* BuiltinFormat(int64_t id) {
  switch (id) {
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    default:
      return "";
  }
}

struct Styles {
  std::vector<int64_t> xf_fmt;            // number format id of each cell style
  std::map<int64_t, std::string> custom;  // custom format codes by id
  std::string FormatOf(size_t style) const {
    if (style >= xf_fmt.size()) return "";
    auto it = custom.find(xf_fmt[style]);
    return it != custom.end() ? it->second : BuiltinFormat(xf_fmt[style]);
  }
};

// Styles are optional: a missing or broken part gives none; only the
// budget can fail them.
rt::Error ReadStyles(const std::string& bytes, Budget& budget, Styles& s) {
  constexpr size_t kEntryCost = 64;  // a map node or a vector slot, roughly
  XmlPull x(bytes);
  int list = 0;  // 1 inside the first numFmts, 2 inside the first cellXfs
  bool seen_fmts = false, seen_xfs = false;
  for (XmlPull::Event ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
    if (ev == XmlPull::kBad) {
      s = Styles();  // broken styles are left out: numbers show as stored
      return {};
    }
    if (ev == XmlPull::kEnd && x.Depth() == 2) list = 0;
    if (ev != XmlPull::kStart) continue;
    if (x.Depth() == 2 && x.Local() == "numFmts" && !seen_fmts) {
      seen_fmts = true;
      list = 1;
    } else if (x.Depth() == 2 && x.Local() == "cellXfs" && !seen_xfs) {
      seen_xfs = true;
      list = 2;
    } else if (x.Depth() == 3 && list == 1 && x.Local() == "numFmt") {
      std::string code = x.Attr("formatCode");
      if (!budget.Take(kEntryCost + code.size())) return TooLarge("styles");
      s.custom[IntAttr(x, "numFmtId", -1)] = std::move(code);
    } else if (x.Depth() == 3 && list == 2 && x.Local() == "xf") {
      if (!budget.Take(sizeof(int64_t))) return TooLarge("styles");
      s.xf_fmt.push_back(IntAttr(x, "numFmtId", 0));
    }
  }
  return {};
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

namespace {

// The sheet named `name` in the workbook part: its relationship id.
struct SheetRef {
  bool found = false;
  std::string rid;
  bool bad = false;
};
SheetRef FindSheet(const std::string& workbook, const std::string& name) {
  SheetRef ref;
  XmlPull x(workbook);
  bool in_sheets = false, seen_sheets = false;
  for (XmlPull::Event ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
    if (ev == XmlPull::kBad) {
      ref.bad = true;
      return ref;
    }
    if (ev == XmlPull::kEnd && x.Depth() == 2) in_sheets = false;
    if (ev != XmlPull::kStart) continue;
    if (x.Depth() == 2 && x.Local() == "sheets" && !seen_sheets) {
      seen_sheets = in_sheets = true;
    } else if (x.Depth() == 3 && in_sheets && !ref.found && x.Local() == "sheet" &&
               EqualFoldASCII(x.Attr("name"), name)) {
      ref.found = true;
      ref.rid = x.PrefixedAttr("id");
    }
  }
  return ref;
}

// The target of relationship `rid`; "" when none (or the part is broken).
std::string RelationshipTarget(const std::string& rels, const std::string& rid) {
  XmlPull x(rels);
  std::string target;
  for (XmlPull::Event ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
    if (ev == XmlPull::kBad) return "";
    if (ev == XmlPull::kStart && x.Depth() == 2 && x.Local() == "Relationship" &&
        x.Attr("Id") == rid) {
      target = x.Attr("Target");
    }
  }
  return target;
}

// An unsigned attribute: its leading digits (0 without any), `def` when
// absent.
uint64_t UintAttr(const XmlPull& x, std::string_view name, uint64_t def) {
  bool found = false;
  const std::string v = x.Attr(name, &found);
  if (!found) return def;
  uint64_t out = 0;
  std::from_chars(v.data(), v.data() + v.size(), out);
  return out;
}

// Reads the rows of the sheet part into `out.rows`; an error for a broken
// part or cell, or when the rows outgrow the budget.
class SheetReader {
 public:
  SheetReader(const SharedStrings& shared, const Styles& styles, size_t max_cols, Budget& budget,
              std::vector<std::vector<std::string>>& rows)
      : shared_(shared), styles_(styles), max_cols_(max_cols), budget_(budget), rows_(rows) {}

  rt::Error Read(const std::string& part) {
    XmlPull x(part);
    for (XmlPull::Event ev = x.Next(); ev != XmlPull::kDone; ev = x.Next()) {
      rt::Error err;
      switch (ev) {
        case XmlPull::kBad:
          return rt::Error::New("bad sheet part");
        case XmlPull::kStart:
          err = Start(x);
          break;
        case XmlPull::kEnd:
          err = End(x);
          break;
        case XmlPull::kText:
          if (in_v_) v_ += x.Text();
          if (in_is_) item_.Text(x);
          break;
        case XmlPull::kDone:
          break;
      }
      if (err) return err;
    }
    return {};
  }

 private:
  static rt::Error BadCell() { return rt::Error::New("bad cell"); }

  rt::Error Start(const XmlPull& x) {
    const size_t d = x.Depth();
    const std::string_view local = x.Local();
    if (d == 2 && local == "sheetData" && !seen_data_) {
      seen_data_ = in_data_ = true;
    } else if (d == 3 && in_data_ && local == "row") {
      const uint64_t r = UintAttr(x, "r", next_row_);
      if (r < next_row_ || r > kMaxRows) return BadCell();  // rows come in ascending order
      row_ = static_cast<size_t>(r);
      if (row_ > rows_.size()) {
        if (!budget_.Take((row_ - rows_.size()) * sizeof(rows_[0]))) return TooLarge("rows");
        rows_.resize(row_);
      }
      in_row_ = true;
      next_col_ = 0;
    } else if (d == 4 && in_row_ && local == "c") {
      col_ = next_col_;
      size_t ref_row = row_;
      bool has_ref = false;
      const std::string ref = x.Attr("r", &has_ref);
      if (has_ref && !ParseRef(ref, col_, ref_row)) return BadCell();
      type_ = x.Attr("t");
      style_ = UintAttr(x, "s", 0);
      v_.clear();
      item_.Take();
      in_cell_ = true;
      v_seen_ = is_seen_ = false;
    } else if (d == 5 && in_cell_ && local == "v" && !v_seen_) {
      v_seen_ = in_v_ = true;
    } else if (d == 5 && in_cell_ && local == "is" && !is_seen_) {
      is_seen_ = in_is_ = true;
    } else if (in_is_) {
      item_.Start(x, 5);
    }
    return {};
  }

  rt::Error End(const XmlPull& x) {
    const size_t d = x.Depth();
    if (d == 5 && (in_v_ || in_is_)) {
      in_v_ = in_is_ = false;
    } else if (in_is_) {
      item_.End(x, 5);
    } else if (d == 4 && in_cell_) {
      in_cell_ = false;
      return Cell();
    } else if (d == 3 && in_row_) {
      in_row_ = false;
      next_row_ = row_ + 1;
    } else if (d == 2) {
      in_data_ = false;
    }
    return {};
  }

  // The cell just read, placed in its row.
  rt::Error Cell() {
    if (col_ >= max_cols_) return {};  // beyond the columns asked for
    next_col_ = col_ + 1;
    std::string text;
    if (type_ == "s") {
      size_t idx = 0;
      auto [p, ec] = std::from_chars(v_.data(), v_.data() + v_.size(), idx);
      if (ec != std::errc() || p != v_.data() + v_.size() || idx >= shared_.size()) {
        return BadCell();
      }
      text = shared_.at(idx);
    } else if (type_ == "inlineStr") {
      text = item_.Take();
    } else if (type_ == "b") {
      text = v_ == "1" ? "TRUE" : "FALSE";
    } else if (type_ == "str" || type_ == "e" || type_ == "d") {
      text = v_;
    } else {
      text = v_.empty() ? v_ : DisplayNumber(v_, styles_.FormatOf(style_));
    }
    if (text.empty()) return {};
    std::vector<std::string>& cells = rows_[row_ - 1];
    const size_t grow = cells.size() <= col_ ? col_ + 1 - cells.size() : 0;
    const size_t heap = text.size() >= sizeof(std::string) ? text.size() + 1 : 0;
    if (!budget_.Take(grow * sizeof(std::string) + heap)) return TooLarge("cells");
    if (grow > 0) cells.resize(col_ + 1);
    cells[col_] = std::move(text);
    return {};
  }

  const SharedStrings& shared_;
  const Styles& styles_;
  const size_t max_cols_;
  Budget& budget_;
  std::vector<std::vector<std::string>>& rows_;

  bool seen_data_ = false, in_data_ = false, in_row_ = false, in_cell_ = false;
  bool in_v_ = false, v_seen_ = false, in_is_ = false, is_seen_ = false;
  size_t next_row_ = 1, row_ = 0, next_col_ = 0, col_ = 0;
  uint64_t style_ = 0;
  std::string type_, v_;
  ItemText item_;
};

}  // namespace

XlsxSheet ReadXlsxSheet(const XlsxSource& src, const std::string& name, size_t max_cols,
                        const XlsxLimits& limits) {
  max_cols = std::min(max_cols, kMaxColumns);
  XlsxSheet out;
  auto bad = [&out](rt::Error err) {
    out.found = false;
    out.rows.clear();
    out.err = std::move(err);
    return std::move(out);
  };
  Budget budget(limits);
  Archive zip(src);
  if (!zip.ok()) return bad(rt::Error::New("not a zip archive"));

  SheetRef sheet;
  {
    const PartRead wb = zip.Read("xl/workbook.xml", budget);
    if (wb.err) return bad(wb.err);
    sheet = FindSheet(wb.bytes, name);
    if (!wb.found || sheet.bad) return bad(rt::Error::New("no workbook part"));
  }
  if (!sheet.found) return out;  // a workbook without that sheet

  std::string target;
  {
    const PartRead rels = zip.Read("xl/_rels/workbook.xml.rels", budget);
    if (rels.err) return bad(rels.err);
    if (!rels.found) return bad(rt::Error::New("no workbook relationships"));
    target = RelationshipTarget(rels.bytes, sheet.rid);
  }
  if (target.empty()) return bad(rt::Error::New("sheet part not found"));
  const std::string sheet_path = PartPath(target);

  // The large parts as the archive declares them, before any is inflated.
  uint64_t declared = 0;
  for (const std::string& part :
       {std::string("xl/sharedStrings.xml"), std::string("xl/styles.xml"), sheet_path}) {
    const std::optional<uint64_t> size = zip.DeclaredSize(part);
    if (size && *size > budget.PartLimit()) return bad(TooLarge(part));
    declared += size.value_or(0);
  }
  if (declared > budget.Left()) return bad(TooLarge("workbook"));

  SharedStrings shared;
  {
    const PartRead ss = zip.Read("xl/sharedStrings.xml", budget);
    if (ss.err) return bad(ss.err);
    if (ss.found) {
      if (rt::Error err = ReadShared(ss.bytes, budget, shared)) return bad(err);
    }
  }
  Styles styles;
  {
    const PartRead st = zip.Read("xl/styles.xml", budget);
    if (st.err) return bad(st.err);
    if (st.found) {
      if (rt::Error err = ReadStyles(st.bytes, budget, styles)) return bad(err);
    }
  }
  const PartRead part = zip.Read(sheet_path, budget);
  if (part.err) return bad(part.err);
  if (!part.found) return bad(rt::Error::New("bad sheet part"));
  out.found = true;
  SheetReader reader(shared, styles, max_cols, budget, out.rows);
  if (rt::Error err = reader.Read(part.bytes)) return bad(err);
  while (!out.rows.empty() && out.rows.back().empty()) out.rows.pop_back();
  return out;
}

}  // namespace webs
