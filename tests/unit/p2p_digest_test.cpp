// The login digest: MD5 (RFC 1321) of the password's characters, then the nonce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p2p/digest.h"

namespace {

std::string Hex(const uint8_t* b, int n) {
  std::string s;
  char two[3];
  for (int i = 0; i < n; i++) {
    snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

struct DigestCase {
  const char* name;
  const char* password;
  const char* nonce;  // exactly 16 bytes, zero bytes allowed
  const char* md5;    // of password characters + nonce
};

// The RFC 1321 test-suite messages of 16 bytes and more, split so that their last 16
// bytes are the nonce; the others were computed with an independent MD5.
const DigestCase kCases[] = {
    {"RFC 1321 \"a..z\"", "abcdefghij", "klmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"RFC 1321 \"A..Za..z0..9\"", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrst", "uvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"RFC 1321 8 x \"1234567890\"", "1234567890123456789012345678901234567890123456789012345678901234",
     "5678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
    // Empty password: MD5 of the 16 nonce bytes alone (a zero nonce byte is data).
    {"empty password", "", "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f",
     "1ac1ef01e96caf1be0d329331a4fc2a8"},
    // The longest password a channel carries, with nonce bytes above 0x7f.
    {"16-character password", "0123456789abcdef",
     "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff", "98fba81c24853c0520dd96fe91035b2b"},
};

TEST(P2pDigest, KnownAnswers) {
  for (const DigestCase& c : kCases) {
    uint8_t nonce[NONCE_LEN];
    memcpy(nonce, c.nonce, NONCE_LEN);
    uint8_t digest[DIGEST_LEN + 1];
    digest[DIGEST_LEN] = 0x5A;
    ASSERT_EQ(AuthDigest(nonce, c.password, digest), 0) << c.name;
    EXPECT_EQ(Hex(digest, DIGEST_LEN), c.md5) << c.name;
    EXPECT_EQ(digest[DIGEST_LEN], 0x5A) << c.name << ": exactly 16 bytes are written";
  }
}

TEST(P2pDigest, OnlyThePasswordCharactersAreHashedNotTheFieldAfterThem) {
  // A channel keeps the password in a zero-filled 19-byte field; stale bytes after the
  // terminator must not reach the digest.
  char field[19];
  memset(field, 'X', sizeof field);
  memcpy(field, "abcdefghij", 11);
  uint8_t nonce[NONCE_LEN];
  memcpy(nonce, "klmnopqrstuvwxyz", NONCE_LEN);
  uint8_t digest[DIGEST_LEN];
  ASSERT_EQ(AuthDigest(nonce, field, digest), 0);
  EXPECT_EQ(Hex(digest, DIGEST_LEN), "c3fcd3d76192e4007dfb496cca67e13b");
}

TEST(P2pDigest, MissingNonceOrDigestFailsAndWritesNothing) {
  uint8_t nonce[NONCE_LEN] = {};
  uint8_t digest[DIGEST_LEN];
  memset(digest, 0xCC, sizeof digest);
  EXPECT_EQ(AuthDigest(nullptr, "pw", digest), -1);
  for (uint8_t b : digest) ASSERT_EQ(b, 0xCC) << "no byte written";
  EXPECT_EQ(AuthDigest(nonce, "pw", nullptr), -1);
}

}  // namespace
