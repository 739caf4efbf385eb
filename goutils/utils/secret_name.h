// Names of secrets: a member or variable whose name holds "pass", "pwd",
// "secret" or "token" in any letter case ("Password", "db_pwd",
// "AppSecret", "tokenid") holds a secret, and what shows it (status pages,
// messages, logs) writes a mask in place of its value.
//
//   if (utils::IsSecretName(key)) value = "****";
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace utils {

// Whether the name holds one of the secret words, ASCII letters compared
// without case.
bool IsSecretName(std::string_view name);

}  // namespace utils
