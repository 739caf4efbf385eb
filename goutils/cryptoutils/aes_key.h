// AES key padding: turns a key text of any length into an AES-CBC key of
// 16, 24 or 32 bytes by putting part of a filler text in front of it, or by
// cutting it to 32 bytes.
//
// The three fillers (one per key size) are padding, not secrets: they only
// make short key texts long enough, and every party that must derive the same
// key from the same key text has to use the same fillers. The defaults suit a
// deployment on its own; one that must match keys derived elsewhere sets the
// fillers used there once at start-up with SetAESKeyFillers.
//
//   std::string key = cryptoutils::MakeAESCBCKey("my-key");   // 16 bytes
//   std::string pad = cryptoutils::AddPrefixForWidth("7", 3, "0");  // "007"
//
// Thread safety: all functions may be called from any thread; the fillers are
// read and replaced under a lock.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace cryptoutils {

// The filler texts, printable ASCII. Only a leading part of each is used: at
// most 16 characters of fill16 and 8 of fill24 and fill32.
struct AESKeyFillers {
  std::string fill16;  // for key texts shorter than 16 bytes (18 characters by default)
  std::string fill24;  // for key texts of 16 to 23 bytes (24 characters by default)
  std::string fill32;  // for key texts of 24 to 31 bytes (37 characters by default)
};

// The built-in fillers.
AESKeyFillers DefaultAESKeyFillers();
// The fillers in use.
AESKeyFillers GetAESKeyFillers();
// Replaces the fillers in use. Fails, changing nothing, when a filler holds a
// byte that is not printable ASCII or is shorter than the part ever used
// (16 characters for fill16, 8 for the others).
rt::Error SetAESKeyFillers(const AESKeyFillers& fillers);

// The key for AES-CBC, n being the key text's length in bytes:
//   n < 16: the first 16 - n characters of fill16, then the text (16 bytes);
//   16 <= n < 24: the first 24 - n characters of fill24, then the text;
//   24 <= n < 32: the first 32 - n characters of fill32, then the text;
//   n >= 32: the first 32 bytes of the text (even inside a UTF-8 character).
std::string MakeAESCBCKey(std::string_view key_text);

// The text padded on the left to `width` bytes: unchanged when it is at least
// that long (or width <= 0); otherwise the filler repeated and cut to exactly
// the missing length, in front of the text. An empty filler counts as " ".
std::string AddPrefixForWidth(std::string_view text, int width, std::string_view filler);

}  // namespace cryptoutils
