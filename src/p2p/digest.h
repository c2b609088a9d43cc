// The login digest: MD5 (RFC 1321) of the password's characters followed by the nonce.
#pragma once
#include <cstdint>

constexpr int NONCE_LEN = 16;
constexpr int DIGEST_LEN = 16;
constexpr int DIGEST_OFFSET = 13;  // where nonces and digests sit in a packet

// 0 and digest filled; -1 (nothing written) when nonce or digest is missing.
int AuthDigest(const uint8_t* nonce, const char* password, uint8_t* digest);
