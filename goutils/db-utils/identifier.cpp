/*
 * Decides by a fixed set of characters whether a name may be pasted into SQL text or a data source
 * name. Names are never quoted or changed here, just accepted or refused with an error that
 * repeats them.
 */
#include "goutils/db-utils/identifier.h"

#include "goutils/db-utils/detail/key_list.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

// Compares ASCII ranges, so the result does not depend on the locale and the bytes of a multibyte
// character are refused.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One part: word characters, optionally between backquotes.
bool IsPart(std::string_view p) {
  // The size test keeps a lone backquote from counting as both ends of a pair; "``" becomes empty
  // and is refused.
  if (p.size() >= 2 && p.front() == '`' && p.back() == '`') p = p.substr(1, p.size() - 2);
  if (p.empty()) return false;
  for (char c : p) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

}  // namespace

rt::Error CheckSQLIdentifier(std::string_view name) {
  const size_t dot = name.find('.');
  bool ok = false;
  if (dot == std::string_view::npos) {
    ok = IsPart(name);
  } else {
    // A second dot ends up in the right-hand part and fails there: "a.b.c" gives "a" and "b.c".
    ok = IsPart(name.substr(0, dot)) && IsPart(name.substr(dot + 1));
  }
  if (ok) return {};
  return rt::Errorf("非法的SQL名称[%s]", name);
}

bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsWordChar(c)) return false;
  }
  return true;
}

rt::Error CheckPlainIdentifier(std::string_view name) {
  if (IsPlainIdentifier(name)) return {};
  return rt::Errorf("非法的SQL名称[%s]", name);
}

std::vector<std::string> SplitKeyFieldList(std::string_view list) {
  return internal::SplitKeyList(list);
}

rt::Error CheckKeyFieldList(std::string_view list) {
  for (const std::string& key : internal::SplitKeyList(list)) {
    if (key.empty()) continue;
    if (rt::Error err = CheckPlainIdentifier(key)) return err;
  }
  return {};
}

rt::Error CheckDatabaseName(std::string_view name) {
  for (char c : name) {
    if (!IsWordChar(c) && c != '-' && c != '$') return rt::Errorf("非法的数据库名称[%s]", name);
  }
  return {};
}

}  // namespace dbutils
