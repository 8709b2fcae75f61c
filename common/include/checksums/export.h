#pragma once

// Marks a symbol for the dynamic symbol table of the deliverables; everything else is
// compiled with hidden visibility.
#define CHECKSUMS_EXPORT __attribute__((visibility("default")))
