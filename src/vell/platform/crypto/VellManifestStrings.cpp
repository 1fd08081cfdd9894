/*
 * Looks up the text of a message id in a fixed table and picks the column for the process's
 * language. The language is worked out from the environment again on each matching lookup, and its
 * enum value is the index into a row's texts, so the enum and the columns must keep the same
 * order. An unknown id gives an empty string.
 */
#include "platform/crypto/VellManifestStrings.h"

#include <cstdlib>
#include <cstring>

namespace {

enum Language { kEnglish, kGerman, kIcelandic, kChinese };

struct MessageRow {
  int id;
  const char* texts[4];  // English, German, Icelandic, Simplified Chinese; null: the English one
};

// The English column must be filled in each row, as the others fall back to it. Translations of
// 112 must keep their markers in the same order, because FillMessage hands out the numbers by
// position.
const MessageRow kMessages[] = {
    {106,
     {"Your NOX client installation may have modified, damaged or corrupt files.",
      "Ihr NOX Client scheint fehlende, geänderte oder fehlerhafte Dateien zu haben.",
      "NOX virðist vanta skrár eða að skrár hafa skemmst eða verið breytt.  Setjið forritið upp að "
      "nýju.",
      "您的NOX安装文件夹可能包含被修改或者损坏的文件。"}},
    {107, {"Verification Failure", "Überprüfungsfehler", "Yfirferð mistókst", "验证失败"}},
    {108,
     {"Windows 7 or higher required", "Windows 7 oder neuer vorausgesetzt",
      "Windows 7 eða nýrra nauðsynlegt", "需要Windows 7或更高版本"}},
    {109,
     {"There are extra files in your NOX client installation. If you've recently applied a patch "
      "you may need to "
      "restart your computer.\n",
      nullptr, nullptr,
      "您的诺克斯.NOX安装文件夹有多余文件。如果您最近安装了补丁程序，请重新启动电脑。\n"}},
    {110, {"File not found: ", nullptr, nullptr, "文件丢失: "}},
    {111, {"Unkown files found:\n", nullptr, nullptr, "发现不明文件: \n"}},
    {112,
     {"Verification failed: '%s', crc:%x, expected:%x.", nullptr, nullptr,
      "验证失败: '%s', crc: %x, 正确值为: %x"}},
};

Language ProcessLanguage() {
  const char* name = std::getenv("LC_MESSAGES");
  // An empty LC_MESSAGES counts as unset. Only the first two letters are compared, so de_DE.UTF-8
  // gives German.
  if (name == nullptr || *name == 0) name = std::getenv("LANG");
  if (name == nullptr) return kEnglish;
  if (std::strncmp(name, "de", 2) == 0) return kGerman;
  if (std::strncmp(name, "is", 2) == 0) return kIcelandic;
  if (std::strncmp(name, "zh", 2) == 0) return kChinese;
  return kEnglish;
}

}  // namespace

std::string VellMessageString(int id) {
  for (const MessageRow& row : kMessages) {
    if (row.id == id) {
      const char* text = row.texts[ProcessLanguage()];
      return text != nullptr ? text : row.texts[kEnglish];
    }
  }
  return {};
}
