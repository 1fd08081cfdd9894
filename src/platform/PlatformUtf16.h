// UTF-16LE bytes (the text of Windows file formats) to UTF-8.
#pragma once

#include <string>
#include <string_view>

// An odd last byte is dropped; a lone surrogate is kept as its own code, so nothing is lost.
std::string PlatformUtf16LeToUtf8(std::string_view bytes);
