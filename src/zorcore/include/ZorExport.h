// Visibility of the exported native interface: everything else stays hidden.
#pragma once

#define ZOR_API __attribute__((visibility("default")))
