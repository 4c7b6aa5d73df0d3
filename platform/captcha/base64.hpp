// Base64 in the standard alphabet with "=" padding, on one line.
#pragma once

#include <string>
#include <string_view>

namespace captcha {

std::string base64Encode(std::string_view bytes);

}  // namespace captcha
