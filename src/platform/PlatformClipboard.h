// The clipboard: a store inside the process (there is no desktop clipboard to reach), one
// block per format. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Empties the store and puts the block under the format.
void PlatformClipboardSet(uint32_t format, std::string block);
// The block under the format, or nothing.
std::optional<std::string> PlatformClipboardGet(uint32_t format);
