#include "p2p/digest.h"

#include <cstring>
#include <openssl/evp.h>

// RFC 1321 MD5 over the password's characters and then the 16 nonce bytes: no
// separator, no terminator, no padding of the password.
int AuthDigest(const uint8_t* nonce, const char* password, uint8_t* digest) {
  // A missing password cannot be hashed either; refusing it beats reading address 0.
  if (!digest || !nonce || !password) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return -1;
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  const bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, password, strlen(password)) == 1 &&
                  EVP_DigestUpdate(ctx, nonce, NONCE_LEN) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &outLen) == 1 && outLen == DIGEST_LEN;
  EVP_MD_CTX_free(ctx);
  if (!ok) return -1;
  memcpy(digest, out, DIGEST_LEN);
  return 0;
}
