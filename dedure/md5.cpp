// MD5 digest of a byte text, written as lower-case hexadecimal.
#include <openssl/evp.h>

#include "dedure/text.h"
#include "rt/fault.h"

namespace dedure {

std::string MD5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    rt::Panic("md5: digest failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace dedure
