#ifndef KEEPSAKE_EXPORT_H
#define KEEPSAKE_EXPORT_H

/* Marks the public API of libKeepsake for its dynamic symbol table; everything else in the
   library is compiled with hidden visibility. */
#if defined(__GNUC__)
#define KEEPSAKE_EXPORT __attribute__((visibility("default")))
#define KEEPSAKE_HIDDEN __attribute__((visibility("hidden")))
#else
#define KEEPSAKE_EXPORT
#define KEEPSAKE_HIDDEN
#endif

#endif /* KEEPSAKE_EXPORT_H */
