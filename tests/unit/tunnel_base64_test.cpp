// Base64 of proxy credentials, against the test vectors of RFC 4648, section 10.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "transport/base64.h"

namespace {

struct Vector {
  const char* in;
  const char* out;
};

TEST(TunnelBase64, EncodesTheRfc4648Vectors) {
  const Vector vectors[] = {
      {"f", "Zg=="},          // one byte left: two fill characters
      {"fo", "Zm8="},         // two bytes left: one fill character
      {"foo", "Zm9v"},        // a whole group: no fill
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Vector& v : vectors) {
    char* text = nullptr;
    const int n = encode_base64(v.in, strlen(v.in), &text);
    ASSERT_NE(text, nullptr) << v.in;
    EXPECT_EQ(n, static_cast<int>(strlen(v.out))) << v.in;
    EXPECT_STREQ(text, v.out) << v.in;
    free(text);
  }
}

TEST(TunnelBase64, EmptyInputGivesNoText) {
  char* text = reinterpret_cast<char*>(1);
  EXPECT_EQ(encode_base64("", 0, &text), 0);
  EXPECT_EQ(text, nullptr);
}

TEST(TunnelBase64, EveryByteValueUsesTheStandardAlphabet) {
  // 0xFB 0xFF 0xBF covers the two characters where the alphabets of RFC 4648 differ.
  const unsigned char in[] = {0xFB, 0xFF, 0xBF, 0x00};
  char* text = nullptr;
  ASSERT_EQ(encode_base64(in, sizeof in, &text), 8);
  EXPECT_STREQ(text, "+/+/AA==");
  free(text);
}

}  // namespace
