// Base64 on caller buffers: the standard vectors, capacities, and the lenient decoder's edges.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "serialisation/VellBase64.h"

namespace {

// The result's length is the count the encoder returns, not capacity, so a refused encode shows up
// as an empty string. No room for a terminator is asked for: "a" fits in 4 characters.
std::string Encode(const std::string& bytes, uint32_t capacity) {
  std::vector<char> out(capacity);
  const uint32_t n = VellBase64Encode(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), out.data(), capacity);
  return std::string(out.data(), n);
}

// The text sits in a heap block of exactly its length, so a read past it is caught under ASan.
std::string Decode(const std::string& text, uint32_t capacity) {
  std::vector<char> in(text.begin(), text.end());
  std::vector<uint8_t> out(capacity);
  const uint32_t n =
      VellBase64Decode(in.data(), static_cast<uint32_t>(in.size()), out.data(), capacity);
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

struct Vector {
  const char* bytes;
  const char* text;
};
constexpr Vector kRfcVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, StandardVectorsBothWays) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(Encode(v.bytes, 64), v.text);
    EXPECT_EQ(Decode(v.text, 64), v.bytes);
  }
}

TEST(Base64, EncodeNeedsRoomForEveryGroup) {
  EXPECT_EQ(Encode("a", 3), "");
  EXPECT_EQ(Encode("a", 4), "YQ==");
  // A negative length must give 0. The output is null with no capacity, so a stray write would
  // crash rather than pass unseen.
  EXPECT_EQ(VellBase64Encode(reinterpret_cast<const uint8_t*>("abc"), -1, nullptr, 0), 0u);
  // The groups that fitted stay in the buffer, but the count is 0.
  std::vector<char> out(6, '.');
  EXPECT_EQ(VellBase64Encode(reinterpret_cast<const uint8_t*>("foobar"), 6, out.data(), 6), 0u);
  EXPECT_EQ(std::string(out.data(), 6), "Zm9v..");
}

struct DecodeCase {
  std::string text;
  std::string bytes;
  const char* why;
};
// The first row in numbers: after "Zm9v" the next group is " YmF", with values 0, 24, 38 and 5.
// They pack to 0x01, 0x89 and 0x85, and the "y" left over is a lone character that gives nothing.
const DecodeCase kDecodeCases[] = {
    {"Zm9v YmFy", "foo\x01\x89\x85", "a blank counts as 'A': the bytes shift"},
    {"YQ==Zm9v", "a", "data after a padded group is ignored"},
    {"Zm9", "fo", "a short last group: the missing character is padding"},
    {"Zg", "f", "two characters of a last group give one byte"},
    {"Z", "", "a lone character gives nothing"},
    {"Zm9v=m9v", "foo", "'=' first in a group ends the text"},
    {"Zm9vZ=9v", "foo", "'=' second in a group ends the text"},
    {"", "", "empty"},
};

TEST(Base64, LenientDecoding) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Decode(c.text, 64), c.bytes);
  }
}

// Room is checked group by group, by the bytes a group really gives. "Zm9vYg==" needs 3 + 1 = 4
// bytes, so 4 is enough even though a full second group would need 6.
TEST(Base64, DecodeNeedsRoomForTheNextGroup) {
  EXPECT_EQ(Decode("Zm9vYmFy", 5), "");
  EXPECT_EQ(Decode("Zm9vYg==", 4), "foob");
  EXPECT_EQ(Decode("Zm9vYg==", 3), "");
}

TEST(Base64, RandomBlocksRoundTrip) {
  std::mt19937 random(20);
  for (int i = 0; i < 500; ++i) {
    std::string bytes(random() % 70, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Exact when the last group is padded, one group too many when the size divides by 3: 7 bytes
    // get 12 characters and need 12, 6 bytes get 12 and need 8.
    const std::string text = Encode(bytes, static_cast<uint32_t>(4 * (bytes.size() / 3 + 1)));
    ASSERT_EQ(text.size(), 4 * ((bytes.size() + 2) / 3));
    ASSERT_EQ(Decode(text, static_cast<uint32_t>(text.size())), bytes);
  }
}

// The decoding rules one character at a time, for comparison with the fast paths.
std::string ReferenceDecode(const std::string& text, uint32_t capacity) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // -1 stands for both '=' and a position past the end, so a short last group reads as a padded
  // one. Foreign characters give 0, the value of 'A'.
  const auto value = [&](size_t i) -> int {
    if (i >= text.size() || text[i] == '=') return -1;
    const size_t found = alphabet.find(text[i]);
    return found == std::string::npos ? 0 : static_cast<int>(found);
  };
  std::string out;
  for (size_t at = 0; at < text.size(); at += 4) {
    const int a = value(at), b = value(at + 1), c = value(at + 2), d = value(at + 3);
    if (a < 0 || b < 0) break;
    const size_t bytes = c < 0 ? 1 : d < 0 ? 2 : 3;
    // Bytes already gathered are dropped too, to match the decoder's count of 0.
    if (out.size() + bytes > capacity) return "";
    // For "Zg", a is 25 and b is 32: 25 << 2 is 100, and the top two bits of b add 2, which makes
    // 102 or 'f'. The cast keeps the low eight bits, which the later shifts rely on.
    out += static_cast<char>((a << 2) | ((b >> 4) & 3));
    if (bytes == 1) break;
    out += static_cast<char>((b << 4) | ((c >> 2) & 15));
    if (bytes == 2) break;
    out += static_cast<char>((c << 6) | (d & 63));
  }
  return out;
}

TEST(Base64, RandomTextsDecodeAsTheRulesSay) {
  std::mt19937 random(4648);
  const std::string characters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ABCDEFGHIJ====\n #";
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 40, 'A');
    for (char& c : text) c = characters[random() % characters.size()];
    const uint32_t capacity = static_cast<uint32_t>(random() % 32);
    ASSERT_EQ(Decode(text, capacity), ReferenceDecode(text, capacity)) << text << " " << capacity;
  }
}

}  // namespace
