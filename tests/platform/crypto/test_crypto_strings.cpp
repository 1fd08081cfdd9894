// Base64 and hex text forms: golden values from Python's base64, round trips of every form,
// the "any" forms and refusals.
#include <cstring>

#include "CryptoTestSupport.h"

using namespace CryptoTest;
using namespace PlatformCrypto;

namespace {

// Gives the bytes 0 to n - 1. A non-empty result starts with a NUL, so it must travel with its
// length and never as a C string.
std::string Counting(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(i);
  return out;
}

std::string Encode(const std::string& data, uint32_t flags) {
  std::string text;
  EXPECT_TRUE(
      BinaryToString(reinterpret_cast<const uint8_t*>(data.data()), data.size(), flags, &text));
  return text;
}

TEST(CryptoStrings, Base64InLinesOf64) {
  struct Golden {
    size_t length;
    const char* text;
  };
  // 48 bytes make exactly 64 characters, a full line with no empty one after it. The 49th byte,
  // 0x30, opens a second line as "MA==". Empty input gives no line break at all.
  const Golden rows[] = {
      {0, ""},
      {1, "AA==\r\n"},
      {2, "AAE=\r\n"},
      {3, "AAEC\r\n"},
      {48, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\n"},
      {49, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\r\nMA==\r\n"},
  };
  for (const Golden& row : rows) {
    EXPECT_EQ(Encode(Counting(row.length), kStringBase64), row.text) << row.length;
  }
  EXPECT_EQ(Encode("\x01", kStringBase64Header),
            "-----BEGIN CERTIFICATE-----\r\nAQ==\r\n-----END CERTIFICATE-----\r\n");
}

TEST(CryptoStrings, HexForms) {
  std::string data = "0123456789ABCDEFxyz";
  // A line holds 16 bytes, with a second space after the eighth; the remaining 3 of the 19 go on a
  // line of their own.
  EXPECT_EQ(Encode(data, kStringHex),
            "30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46\r\n78 79 7a\r\n");
  // Short lines are padded so that the text column stays in place: 16 bytes take 48 characters, 3
  // take 8, and the missing 40 come before the usual gap of three.
  EXPECT_EQ(Encode(data.substr(0, 3), kStringHexAsciiAddr),
            "0000  30 31 32" + std::string(40, ' ') + "   012\r\n");
}

TEST(CryptoStrings, EveryFormRoundTrips) {
  const uint32_t forms[] = {kStringBase64Header,
                            kStringBase64,
                            kStringBinary,
                            kStringBase64RequestHeader,
                            kStringHex,
                            kStringHexAscii,
                            kStringHexAddr,
                            kStringHexAsciiAddr,
                            kStringBase64X509CrlHeader};
  // 17 is one more than a hex line holds, and 200 spans several lines in the hex and base64 forms
  // and brings in bytes above 0x7F.
  for (size_t length : {size_t(0), size_t(1), size_t(17), size_t(200)}) {
    std::string data = Counting(length);
    for (uint32_t form : forms) {
      std::string text = Encode(data, form);
      std::string back;
      // Both start at 99, a value not expected back, so the test notices if the call leaves either
      // one unwritten.
      uint32_t skipped = 99;
      uint32_t used = 99;
      ASSERT_TRUE(StringToBinary(text.data(), text.size(), form, &back, &skipped, &used))
          << form << " " << length;
      EXPECT_EQ(back, data) << form << " " << length;
      EXPECT_EQ(skipped, 0u);
      EXPECT_EQ(used, form);
    }
  }
}

TEST(CryptoStrings, AnyFormsSayWhatTheyFound) {
  struct Case {
    const char* text;
    uint32_t flags;
    const char* data;
    uint32_t skipped;
    uint32_t used;
  };
  // The 6 skipped characters are "junk" and its line break. "not base64!" fits no text form and so
  // comes back unchanged as binary. In "0010  01 02" the four digits before the double space are
  // an address; read as data they would add two bytes.
  const Case cases[] = {
      {"junk\r\n-----BEGIN CERTIFICATE-----\r\nAQI=\r\n-----END CERTIFICATE-----\r\n",
       kStringBase64Any, "\x01\x02", 6, kStringBase64Header},
      {"AQI=", kStringBase64Any, "\x01\x02", 0, kStringBase64},
      {"not base64!", kStringAny, "not base64!", 0, kStringBinary},
      {"01 02", kStringHexAny, "\x01\x02", 0, kStringHex},
      {"0010  01 02", kStringHexAny, "\x01\x02", 0, kStringHexAddr},
  };
  for (const Case& row : cases) {
    std::string back;
    uint32_t skipped = 0;
    uint32_t used = 0;
    ASSERT_TRUE(StringToBinary(row.text, std::strlen(row.text), row.flags, &back, &skipped, &used))
        << row.text;
    // The expected data is compared as a C string, so a row cannot contain a zero byte.
    EXPECT_EQ(back, row.data) << row.text;
    EXPECT_EQ(skipped, row.skipped) << row.text;
    EXPECT_EQ(used, row.used) << row.text;
  }
}

TEST(CryptoStrings, RefusedTexts) {
  struct Case {
    const char* text;
    uint32_t flags;
  };
  // In order: padding missing, padding in the middle, too much padding, no header line where the
  // form demands one, a character that is no hex digit, and an odd number of digits.
  const Case cases[] = {{"AQI", kStringBase64},   {"A=QI", kStringBase64},
                        {"AQ===", kStringBase64}, {"AQI=", kStringBase64Header},
                        {"0g", kStringHex},       {"012", kStringHex}};
  for (const Case& row : cases) {
    std::string back;
    uint32_t skipped = 0;
    uint32_t used = 0;
    EXPECT_FALSE(StringToBinary(row.text, std::strlen(row.text), row.flags, &back, &skipped, &used))
        << row.text;
  }
  std::string text;
  // 99 names no form, so the flags are refused even with nothing to encode.
  EXPECT_FALSE(BinaryToString(nullptr, 0, 99, &text));
  EXPECT_EQ(PlatformGetLastError(), kErrorInvalidParameter);
}

}  // namespace
