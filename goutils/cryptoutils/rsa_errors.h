// Error values for reading RSA keys from PEM texts. They are declared for
// code that reads such keys; they are sentinels, compared by identity:
//
//   if (err == cryptoutils::ErrNotRSAPrivateKey()) ...
//   std::string text = cryptoutils::ErrKeyMustBePEMEncoded().Message();
//
// Thread safety: each error is made once, on first use; safe from any thread.
#pragma once

#include "rt/error.h"

namespace cryptoutils {

// "Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"
const rt::Error& ErrKeyMustBePEMEncoded();
// "Key is not a valid RSA private key"
const rt::Error& ErrNotRSAPrivateKey();
// "Key is not a valid RSA public key"
const rt::Error& ErrNotRSAPublicKey();

}  // namespace cryptoutils
