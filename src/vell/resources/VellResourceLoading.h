// The resource-loading start-up's settings, apart so that they can be checked on their own.
#pragma once

#include <cstdint>
#include <string>

// Worker threads for a processor count: 8 per processor less 8, at least 4 and at most 24
// (compared unsigned, as the count always was).
uint32_t VellResManDefaultThreadCount(uint32_t processors);
// The text's leading decimal integer (after blanks and a sign), 0 without digits; saturates.
int32_t VellWideToInt(const std::wstring& text);
// Where the processor count comes from; tests replace it (null restores the system's).
void VellSetProcessorCountSource(uint32_t (*source)());
