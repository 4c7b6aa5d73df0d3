#include "captcha/base64.hpp"
#include "support/base64.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(CaptchaBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(captcha::base64Encode(plain), encoded) << "input \"" << plain << '"';
  }
}

// Every byte value at every offset of a 3-byte group, over lengths that end in each of
// the three padding cases.
TEST(CaptchaBase64, BinaryRoundTripOnOneLine) {
  for (std::size_t length = 0; length <= 770; ++length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
      bytes[i] = static_cast<char>((i * 7 + length) & 0xff);
    }
    const std::string text = captcha::base64Encode(bytes);
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << "length " << length;
    ASSERT_EQ(text.find_first_of("\r\n"), std::string::npos);
    const std::size_t pad = (3 - length % 3) % 3;
    ASSERT_EQ(text.find('='), pad == 0 ? std::string::npos : text.size() - pad) << "length " << length;
    ASSERT_EQ(testing_support::base64Decode(text), bytes) << "length " << length;
  }
}

}  // namespace
