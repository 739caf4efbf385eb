/*
 * Each accessor builds its error on the first call and returns that same object afterwards.
 */
#include "goutils/cryptoutils/rsa_errors.h"

namespace cryptoutils {

const rt::Error& ErrKeyMustBePEMEncoded() {
  // The object is never freed, so the reference stays valid during static destruction too.
  static const rt::Error* err = new rt::Error(
      rt::Error::New("Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"));
  return *err;
}

const rt::Error& ErrNotRSAPrivateKey() {
  static const rt::Error* err = new rt::Error(rt::Error::New("Key is not a valid RSA private key"));
  return *err;
}

const rt::Error& ErrNotRSAPublicKey() {
  static const rt::Error* err = new rt::Error(rt::Error::New("Key is not a valid RSA public key"));
  return *err;
}

}  // namespace cryptoutils
