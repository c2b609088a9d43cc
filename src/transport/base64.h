// Base64 of RFC 4648 (section 4: "+", "/", "=" fill, no line breaks), for the Basic
// credentials of a proxied tunnel.
#pragma once
#include <cstddef>

// Encodes length bytes of data into a new NUL-terminated text (*text, freed with free()).
// The character count; 0 for empty input (no text); -1 when memory cannot be had.
int encode_base64(const void* data, size_t length, char** text);
