/*
 * Finds the version resource in the bytes of a PE file and unpacks it into fixed words,
 * translations and string tables. The path runs from the DOS header to the PE headers and the
 * section table, then down three resource levels to a data entry, with AtRva turning addresses
 * into file offsets. ReadVersionBlock parses the nested blocks found there, EachChild calling
 * ReadBlock for the blocks of each level. Intermediate views point into the caller's data, while
 * the results are copies, so the data need only last for the call.
 */
#include "PlatformPeVersion.h"

#include <cstring>
#include <optional>

#include "PlatformUtf16.h"

namespace {

constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;

// Little-endian reads that fail instead of reading past the data.
struct Bytes {
  std::string_view data;

  std::optional<uint32_t> U32(size_t at) const {
    // The position is compared first so that the subtraction cannot wrap: with 10 bytes, position
    // 7 leaves 3 and fails. The copy allows unaligned positions.
    if (at > data.size() || data.size() - at < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, data.data() + at, 4);
    return v;
  }
  std::optional<uint16_t> U16(size_t at) const {
    if (at > data.size() || data.size() - at < 2) return std::nullopt;
    uint16_t v;
    std::memcpy(&v, data.data() + at, 2);
    return v;
  }
};

struct Section {
  uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

// The bytes of [rva, rva + size) as the file holds them, or nothing when a part lies outside
// the section's raw data.
std::optional<std::string_view> AtRva(const Bytes& file, const std::vector<Section>& sections,
                                      uint32_t rva, uint32_t size) {
  for (const Section& s : sections) {
    // Either size may be the larger, so the wider one decides which section owns the address. The
    // first owner settles the answer; later sections are not tried.
    const uint64_t extent = std::max(s.virtualSize, s.rawSize);
    if (rva < s.virtualAddress || rva - s.virtualAddress >= extent) continue;
    // The sums are 64-bit so that large 32-bit header values cannot wrap and pass the checks.
    const uint64_t inSection = rva - s.virtualAddress;
    if (inSection + size > s.rawSize) return std::nullopt;
    const uint64_t offset = s.rawOffset + inSection;
    if (offset > file.data.size() || file.data.size() - offset < size) return std::nullopt;
    return file.data.substr(offset, size);
  }
  return std::nullopt;
}

// The first entry of a resource directory level, with the wanted id at the top level.
// Answers the entry's offset field.
std::optional<uint32_t> DirectoryEntry(const Bytes& resources, uint32_t directory,
                                       std::optional<uint32_t> wantedId) {
  const auto named = resources.U16(directory + 12);
  const auto ids = resources.U16(directory + 14);
  if (!named || !ids) return std::nullopt;
  // Named entries and id entries form one array of 8-byte records right after the 16-byte header.
  const uint32_t count = uint32_t{*named} + *ids;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t{directory} + 16 + uint64_t{i} * 8;
    const auto name = resources.U32(static_cast<size_t>(at));
    const auto offset = resources.U32(static_cast<size_t>(at + 4));
    if (!name || !offset) return std::nullopt;
    // The high bit marks an entry identified by a string, which can never match a numeric id.
    // Without a wanted id the first entry is taken.
    if (wantedId && ((*name & 0x80000000u) || *name != *wantedId)) continue;
    return offset;
  }
  return std::nullopt;
}

// UTF-16 text up to its NUL within [at, end); the position after the NUL.
std::string ReadKey(std::string_view block, size_t& at) {
  size_t end = at;
  while (end + 1 < block.size() && (block[end] || block[end + 1])) end += 2;
  std::string key = PlatformUtf16LeToUtf8(block.substr(at, end - at));
  // Text that runs to the end of the block without a NUL would put the position past it, so it is
  // clamped.
  at = std::min(end + 2, block.size());
  return key;
}

// Rounds up to a multiple of 4: 30 becomes 32, and 32 stays.
size_t Align4(size_t at) {
  return (at + 3) & ~size_t{3};
}

struct Block {
  std::string key;
  uint16_t valueLength = 0, type = 0;
  std::string_view value;     // the value's bytes (text: UTF-16 with its NUL)
  std::string_view children;  // the child blocks
};

// One block at the start of data; its length is bounded by the data.
std::optional<Block> ReadBlock(std::string_view data) {
  const Bytes b{data};
  const auto length = b.U16(0), valueLength = b.U16(2), type = b.U16(4);
  // The length covers the 6-byte header itself. Refusing anything smaller also guarantees that
  // EachChild moves forward.
  if (!length || !valueLength || !type || *length < 6 || *length > data.size()) return std::nullopt;
  const std::string_view block = data.substr(0, *length);
  Block out;
  out.valueLength = *valueLength;
  out.type = *type;
  size_t at = 6;
  out.key = ReadKey(block, at);
  // Padding counts from the block's start, which works for nested blocks because each of them
  // starts on a multiple of 4 in its parent. The key "Translation" ends at 6 + 22 + 2 = 30, so its
  // value starts at 32.
  at = std::min(Align4(at), block.size());
  // Text values give their length in UTF-16 units, binary ones in bytes.
  const size_t valueBytes = out.type == 1 ? size_t{*valueLength} * 2 : *valueLength;
  out.value = block.substr(at, std::min(valueBytes, block.size() - at));
  at = std::min(Align4(at + out.value.size()), block.size());
  out.children = block.substr(at);
  return out;
}

template <class Visit>
void EachChild(std::string_view children, Visit&& visit) {
  size_t at = 0;
  // Stops at the first block that does not parse; the children visited before it are kept.
  while (at + 6 <= children.size()) {
    const auto block = ReadBlock(children.substr(at));
    if (!block) return;
    visit(*block);
    // The length leaves out the padding after the block: a block of 45 bytes at 0 puts the next
    // one at 48.
    at = Align4(at + Bytes{children}.U16(at).value_or(children.size()));
  }
}

// Only ASCII letters are folded, without the locale; other UTF-8 bytes must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The value may include its NUL and more after it, so the text is cut at the first one.
std::string TextValue(const Block& block) {
  std::string text = PlatformUtf16LeToUtf8(block.value);
  const size_t nul = text.find('\0');
  return nul == std::string::npos ? text : text.substr(0, nul);
}

void ReadVersionBlock(std::string_view data, PlatformVersionInfo& info) {
  const auto root = ReadBlock(data);
  if (!root) return;
  // The words are copied whenever the value is long enough, so only hasFixed tells whether they
  // carry the right signature.
  if (root->value.size() >= sizeof info.fixed) {
    std::memcpy(info.fixed, root->value.data(), sizeof info.fixed);
    info.hasFixed = info.fixed[0] == kFixedSignature;
  }
  EachChild(root->children, [&](const Block& child) {
    if (child.key == "StringFileInfo") {
      EachChild(child.children, [&](const Block& table) {
        PlatformVersionStrings strings{table.key, {}};
        EachChild(table.children, [&](const Block& entry) {
          strings.strings.emplace_back(entry.key, TextValue(entry));
        });
        info.tables.push_back(std::move(strings));
      });
    } else if (child.key == "VarFileInfo") {
      EachChild(child.children, [&](const Block& var) {
        if (var.key != "Translation") return;
        const Bytes pairs{var.value};
        // A pair is two 16-bit words, language first; up to 3 leftover bytes are ignored. The loop
        // condition guarantees that both reads succeed.
        for (size_t at = 0; at + 4 <= var.value.size(); at += 4)
          info.translations.emplace_back(*pairs.U16(at), *pairs.U16(at + 2));
      });
    }
  });
}

}  // namespace

PlatformPeVersionResult PlatformReadPeVersionInfo(std::string_view data,
                                                  PlatformVersionInfo& info) {
  info = PlatformVersionInfo{};
  const Bytes file{data};
  if (data.substr(0, 2) != "MZ") return PlatformPeVersionResult::NotPe;
  const auto peOffset = file.U32(0x3C);
  if (!peOffset || file.U32(*peOffset) != std::optional<uint32_t>(0x00004550))  // "PE\0\0"
    return PlatformPeVersionResult::NotPe;
  const size_t coff = size_t{*peOffset} + 4;
  const auto sectionCount = file.U16(coff + 2), optionalSize = file.U16(coff + 16);
  const size_t optional = coff + 20;
  const auto magic = file.U16(optional);
  if (!sectionCount || !optionalSize || !magic || (*magic != 0x10B && *magic != 0x20B))
    return PlatformPeVersionResult::NotPe;
  // The wide format has larger fields in its optional header, which moves the directory count and
  // the directories by 16 bytes.
  const bool wide = *magic == 0x20B;
  const auto directoryCount = file.U32(optional + (wide ? 108 : 92));
  // Resources are the third directory, index 2 of 8-byte entries: 112 + 16 = 128 in the wide
  // format, 96 + 16 = 112 in the other.
  const size_t resourceEntry = optional + (wide ? 112 : 96) + 2 * 8;
  // A missing count means the headers are cut short; a header that ends before the resource entry
  // just has no resources.
  if (!directoryCount || resourceEntry + 8 > optional + *optionalSize)
    return directoryCount ? PlatformPeVersionResult::NoVersion : PlatformPeVersionResult::NotPe;
  std::vector<Section> sections;
  // The section table follows the optional header at its declared size, not at the size its format
  // would suggest.
  const size_t table = optional + *optionalSize;
  for (size_t i = 0; i < *sectionCount; ++i) {
    const size_t at = table + i * 40;
    const auto vsize = file.U32(at + 8), va = file.U32(at + 12), raw = file.U32(at + 16),
               rawAt = file.U32(at + 20);
    if (!vsize || !va || !raw || !rawAt) return PlatformPeVersionResult::NotPe;
    sections.push_back(Section{*va, *vsize, *raw, *rawAt});
  }
  if (*directoryCount < 3) return PlatformPeVersionResult::NoVersion;
  const auto resourceRva = file.U32(resourceEntry), resourceSize = file.U32(resourceEntry + 4);
  if (!resourceRva || !resourceSize || *resourceSize == 0)
    return PlatformPeVersionResult::NoVersion;
  const auto resources = AtRva(file, sections, *resourceRva, *resourceSize);
  if (!resources) return PlatformPeVersionResult::NoVersion;
  const Bytes tree{*resources};
  // Three levels: type (the version type), name, language; each offset inside the section.
  // The language level's entry is the data entry.
  uint32_t offset = 0;
  for (int level = 0; level < 2; ++level) {
    const auto entry = DirectoryEntry(
        tree, offset, level == 0 ? std::optional<uint32_t>(kResourceTypeVersion) : std::nullopt);
    if (!entry || !(*entry & 0x80000000u)) return PlatformPeVersionResult::NoVersion;
    // The high bit says that the entry leads to another directory; the rest is that directory's
    // offset from the start of the resources.
    offset = *entry & 0x7FFFFFFFu;
  }
  const auto entry = DirectoryEntry(tree, offset, std::nullopt);
  if (!entry || (*entry & 0x80000000u)) return PlatformPeVersionResult::NoVersion;
  // The data entry holds an address in the image, not an offset in the resources, so it goes
  // through the sections again.
  const auto dataRva = tree.U32(*entry), dataSize = tree.U32(*entry + 4);
  if (!dataRva || !dataSize) return PlatformPeVersionResult::NoVersion;
  const auto block = AtRva(file, sections, *dataRva, *dataSize);
  if (!block) return PlatformPeVersionResult::NoVersion;
  ReadVersionBlock(*block, info);
  return PlatformPeVersionResult::Found;
}

// The pointer refers into info and lasts only while its tables are unchanged. If several tables
// share the key, the search goes on through them until one has the name.
const std::string* PlatformVersionString(const PlatformVersionInfo& info, std::string_view key,
                                         std::string_view name) {
  for (const PlatformVersionStrings& table : info.tables)
    if (SameName(table.key, key))
      for (const auto& [entryName, text] : table.strings)
        if (SameName(entryName, name)) return &text;
  return nullptr;
}
