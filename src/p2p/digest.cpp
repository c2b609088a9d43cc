#include "p2p/digest.h"

#include <cstring>

// The one-shot MD5 functions, deprecated in favour of EVP since OpenSSL 3.0 but still part
// of libcrypto: EVP would first load the provider machinery, about 2 MB of resident
// memory for the service, to compute one digest per login.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>

// RFC 1321 MD5 over the password's characters and then the 16 nonce bytes: no
// separator, no terminator, no padding of the password.
int AuthDigest(const uint8_t* nonce, const char* password, uint8_t* digest) {
  // A missing password cannot be hashed either; refusing it beats reading address 0.
  if (!digest || !nonce || !password) return -1;
  static_assert(MD5_DIGEST_LENGTH == DIGEST_LEN);
  MD5_CTX ctx;
  const bool ok = MD5_Init(&ctx) == 1 && MD5_Update(&ctx, password, strlen(password)) == 1 &&
                  MD5_Update(&ctx, nonce, NONCE_LEN) == 1 && MD5_Final(digest, &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof(ctx));  // it held the password
  return ok ? 0 : -1;
}
