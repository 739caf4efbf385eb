// Base64 of the URL-safe alphabet without padding (RFC 4648 section 5), as
// the remote variable list writes its values. CR and LF are skipped.
#pragma once

#include <string>
#include <string_view>

#include "rt/error.h"

namespace plgutils::internal {

struct DecodeResult {
  std::string bytes;
  rt::Error err;
};

// The decoded bytes, or "illegal base64 data at input byte <n>" for a byte
// outside the alphabet (a "=" included) or a lone final character.
DecodeResult DecodeRawURLBase64(std::string_view text);

}  // namespace plgutils::internal
