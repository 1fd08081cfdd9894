/*
 * Asks glibc's malloc to trim, keeping no extra slack at the top.
 */
#include "PlatformHeapCompact.h"

#include <malloc.h>

void PlatformCompactProcessHeap() {
  malloc_trim(0);
}
