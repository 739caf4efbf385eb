/*
 * Checks the exact texts and that the accessors can be used for comparison by identity.
 */
#include "goutils/cryptoutils/rsa_errors.h"

#include <gtest/gtest.h>

namespace cryptoutils {
namespace {

TEST(RsaErrors, TextsAndIdentity) {
  EXPECT_EQ(ErrKeyMustBePEMEncoded().Message(),
            "Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key");
  EXPECT_EQ(ErrNotRSAPrivateKey().Message(), "Key is not a valid RSA private key");
  EXPECT_EQ(ErrNotRSAPublicKey().Message(), "Key is not a valid RSA public key");
  // Two calls must yield one and the same error, not two with equal texts.
  EXPECT_EQ(ErrNotRSAPrivateKey(), ErrNotRSAPrivateKey());
  EXPECT_FALSE(ErrNotRSAPrivateKey() == ErrNotRSAPublicKey());
}

}  // namespace
}  // namespace cryptoutils
