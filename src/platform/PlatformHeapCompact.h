// Giving the process heap's free memory back to the system.
#pragma once

// Returns free pages of the C library's heap (every arena) to the system.
void PlatformCompactProcessHeap();
