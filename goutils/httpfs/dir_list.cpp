// The directory listings of FileHandler: the HTML page and the JSON array.
#include <algorithm>

#include "dedure/log.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/status.h"
#include "goutils/gohttp/url.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/funcs.h"
#include "rt/fmt.h"

namespace httpfs {

namespace {

// The layout is written as a reference time and is not a sample date, so changing a digit changes
// which field is printed. Both listings use it.
constexpr char kTimeLayout[] = "2006-01-02 15:04:05";

// Reads and sorts the entries: directories first, then files, each by name
// in byte order. Answers false (and has answered 500) when nothing could be
// read.
bool ReadSorted(gohttp::ResponseWriter& w, File& dir, std::vector<FileInfo>& out) {
  auto [entries, err] = dir.ReadDir();
  // An error that comes with some entries is tolerated and the partial listing is shown. An empty
  // directory without an error is a valid, empty result.
  if (err && entries.empty()) {
    dedure::LogPrintf("http: error reading directory: %v", err.Message());
    gohttp::Error(w, "Error reading directory", gohttp::StatusInternalServerError);
    return false;
  }
  std::sort(entries.begin(), entries.end(), [](const FileInfo& a, const FileInfo& b) {
    // When the kinds differ, a sorts first exactly if it is the directory; names are compared only
    // within one kind.
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  out = std::move(entries);
  return true;
}

// The slash also ends up in the link, so relative links on the page of that directory resolve
// inside it.
std::string ShownName(const FileInfo& fi) { return fi.is_dir ? fi.name + "/" : fi.name; }

// The entry's name as a relative URL path.
std::string Link(const std::string& name) {
  std::string link = gohttp::EscapePath(name);
  size_t colon = name.find(':');
  // EscapePath leaves ":" alone, so "a:b" would be read as a URL with the scheme "a"; "./a:b" is
  // relative. Without a slash find gives npos, which is greater than any colon position.
  if (colon != std::string::npos && name.find('/') > colon) link.insert(0, "./");
  return link;
}

// HTML-escaped, then made safe inside a JSON string.
std::string JSONShownName(const std::string& name) {
  std::string html = gohttp::HtmlEscape(name);
  std::string out;
  out.reserve(html.size());
  for (char c : html) {
    if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += rt::Sprintf("\\u%04x", static_cast<int>(c));
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void FileHandler::dirListJSON(gohttp::ResponseWriter& w, gohttp::Request&, File& dir, bool top) {
  std::vector<FileInfo> entries;
  // ReadSorted has already replied on failure, so nothing more may be written. The content type is
  // set only afterwards, which keeps it off the error reply.
  if (!ReadSorted(w, dir, entries)) return;
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  std::string body = "[";
  bool first = true;
  // Puts a comma before each object but the first, whether that is the ".." entry or a real one.
  // An empty top directory gives "[]".
  auto sep = [&] {
    if (!first) body += ",";
    first = false;
  };
  if (!top) {
    sep();
    body += R"({"url":"../", "type":0, "name":".."})";
  }
  for (const FileInfo& fi : entries) {
    const std::string shown = ShownName(fi);
    sep();
    body += R"({"url":")";
    // The link needs no JSON escaping, because EscapePath turns quotes, backslashes and control
    // bytes into "%" escapes.
    body += Link(shown);
    // Type 0 marks a directory and 1 a file; only files get a size and a time.
    body += fi.is_dir ? R"(","type":0, "name":")" : R"(","type":1, "name":")";
    body += JSONShownName(shown);
    if (fi.is_dir) {
      body += R"("})";
    } else {
      body += "\",";
      body += rt::Sprintf(R"("szie":%d, "modtime":"%s")", fi.size,
                          fi.mod_time.Local().Format(kTimeLayout));
      body += "}";
    }
  }
  body += "]";
  (void)w.Write(body);
}

void FileHandler::dirList(gohttp::ResponseWriter& w, gohttp::Request&, File& dir, bool top) {
  std::vector<FileInfo> entries;
  if (!ReadSorted(w, dir, entries)) return;
  gohttp::Header& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-cache;no-store");
  // The page is collected in one string and written with a single call at the end.
  std::string body =
      "<head>"
      "<meta http-equiv=\"pragma\" content=\"no-cache\">\n"
      "<meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
      "<meta http-equiv=\"expires\" content=\"0\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, "
      "maximum-scale=1.0, minimum-scale=1.0, user-scalable=no\">\n"
      "<style>.fs-row {width: 100%}\n"
      ".fs-col-xs20 {display: inline-block; width: 20%}\n"
      ".fs-col-xs50 {display: inline-block; width: 50%}\n"
      "</style>\n"
      "</head><body><pre>\n";
  constexpr char kDirRow[] = "class=\"fs-row fs-dirrow\"";
  constexpr char kFileRow[] = "class=\"fs-row fs-filerow\"";
  auto link_cell = [](const std::string& link, const std::string& shown) {
    return rt::Sprintf("<div class=\"fs-col-xs50 fs-lable-file\"><a href=\"%s\">%s</a></div>", link,
                       shown);
  };
  // The top directory gets no parent link, which would lead out of the listed tree.
  if (!top) body += rt::Sprintf("<div %s>%s</div>", kDirRow, link_cell("../", ".."));
  for (const FileInfo& fi : entries) {
    const std::string shown = ShownName(fi);
    // These stay empty for directories, whose rows then show only the name.
    std::string size_cell, time_cell;
    if (!fi.is_dir) {
      size_cell =
          rt::Sprintf("<div class=\"fs-col-xs20 fs-lable-size\">%s</div>", HumanFilesize(fi.size));
      time_cell = rt::Sprintf("<div class=\"fs-col-xs20 fs-lable-modtime\">%s</div>",
                              fi.mod_time.Local().Format(kTimeLayout));
    }
    body += rt::Sprintf("<div %s>%s %s %s</div>", fi.is_dir ? kDirRow : kFileRow,
                        link_cell(Link(shown), gohttp::HtmlEscape(shown)), size_cell, time_cell);
  }
  body += "</pre></body>\n";
  (void)w.Write(body);
}

}  // namespace httpfs
