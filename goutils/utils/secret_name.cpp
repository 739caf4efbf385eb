/*
 * Decides whether a name holds a secret word by an ASCII case-blind substring search, which lowers
 * only the name, so the word list in IsSecretName must stay in lower case.
 */
#include "goutils/utils/secret_name.h"

namespace utils {

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && LowerASCII(text[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  for (std::string_view w : {"pass", "pwd", "secret", "token"}) {
    if (ContainsFold(name, w)) return true;
  }
  return false;
}

}  // namespace utils
