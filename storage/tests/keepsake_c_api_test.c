/* Checks the C interface of libKeepsake against the real copy folders /storage0 and /storage1.
 * Runs only inside the simulated device (sim/tests/keepsake_c_api.test.sh), never on a host.
 *   keepsake_c_api_test          both folders exist and start empty
 *   keepsake_c_api_test --no-storage0   /storage0 does not exist, /storage1 starts empty
 * Exit status 0 when every check passed. */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "keepsake/keepsake.h"

/* Remember runs CHECK as well, so the total printed by main grows with the number of callbacks
   made. */
static int checks;
static int failures;

/* The condition is evaluated once, so it may be a call with side effects, such as a store. A
   failure is counted and printed but does not stop the test, so later checks still run. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* A record without data is the 16-byte header alone; ClearFileStorage must leave exactly this in
   both folders. */
static const unsigned char kEmptyV0[16] = {0x10, 0,    0,    0,    0x61, 0xC1, 0xD8, 0x19,
                                           0x61, 0xC1, 0xD8, 0x19, 0,    0,    0,    0};
/* 16 header bytes and the 3 data bytes make 19. It is both the expected result of a store and, in
   RunWithoutFirstFolder, the file planted by hand. */
static const unsigned char kAbcV1[19] = {0x13, 0,    0,    0, 0xF6, 0x12, 0xAC, 0x88, 0x38, 0xD1,
                                         0xF9, 0x23, 0x01, 0, 0,    0,    0x61, 0x62, 0x63};

static char pathBuffer[512];
/* The result points into one shared buffer that the next call overwrites, so use it before asking
   for another path. */
static const char* CopyPath(int copy, const char* name) {
  snprintf(pathBuffer, sizeof pathBuffer, "/storage%d/%s", copy, name);
  return pathBuffer;
}

/* Any failure of stat counts as absent, including a missing folder. */
static int Exists(int copy, const char* name) {
  struct stat status;
  return stat(CopyPath(copy, name), &status) == 0;
}

/* Reads a whole copy file into buffer; returns its length, or -1 when it cannot be read. */
static long ReadCopy(int copy, const char* name, unsigned char* buffer, long capacity) {
  FILE* file = fopen(CopyPath(copy, name), "rb");
  long length;
  /* An absent file gives -1 and an empty one gives 0; TestNameNeverStored relies on the
     difference. */
  if (file == NULL) return -1;
  length = (long)fread(buffer, 1, (size_t)capacity, file);
  fclose(file);
  return length;
}

/* Plants a file without going through the library. Mode "wb" empties an existing file first, so
   nothing of a longer old copy remains behind the new bytes. */
static int WriteCopy(int copy, const char* name, const unsigned char* data, long length) {
  FILE* file = fopen(CopyPath(copy, name), "wb");
  int ok;
  if (file == NULL) return 0;
  ok = fwrite(data, 1, (size_t)length, file) == (size_t)length;
  /* fclose stands on the left so that it runs even after a short write; it can also report an
     error in writing out buffered bytes. */
  return fclose(file) == 0 && ok;
}

/* The length is compared first, so a missing file (-1) or one of another size fails before memcmp.
   A file over 64 bytes reads as 64, hence expected must be shorter than that for a longer file to
   be noticed. */
static int CopyEquals(int copy, const char* name, const unsigned char* expected, long length) {
  unsigned char buffer[64];
  return ReadCopy(copy, name, buffer, sizeof buffer) == length &&
         memcmp(buffer, expected, (size_t)length) == 0;
}

/* What the load callback saw. */
typedef struct {
  int calls;
  int length;
  unsigned char data[256];
  /* Returned by Remember; a successful LoadFromFileStorage passes it on, so an unusual value such
     as 42 shows that the result came from the callback. */
  int result;
} Seen;

static int Remember(void* context, unsigned char* data, int length) {
  Seen* seen = (Seen*)context;
  ++seen->calls;
  seen->length = length;
  /* Holds for an empty record too: the callback gets a usable pointer even with length 0. */
  CHECK(data != NULL);
  /* The length was recorded above even if it does not fit here, so a wrong one still shows up in
     the caller's check. */
  if (length > 0 && length <= (int)sizeof seen->data) memcpy(seen->data, data, (size_t)length);
  return seen->result;
}

static void Reset(Seen* seen, int result) {
  memset(seen, 0, sizeof *seen);
  seen->result = result;
  /* No real length is -1, so a callback that received an empty record differs from one that never
     ran. */
  seen->length = -1;
}

/* Standard error (where the library's syslog lines go, see main) of one call, in a file. */
static int savedStderr = -1;
/* A writable array, because mkstemp replaces the X characters with the name it chose. */
static char capturePath[] = "/tmp/keepsake-stderr-XXXXXX";
/* Redirects descriptor 2 itself, not just the stderr stream, so lines that syslog writes there are
   caught too. Pair each call with CaptureEndContains and do not nest them: there is one saved
   descriptor. A CHECK that fails in between is counted, but its message goes into the file. */
static void CaptureBegin(void) {
  int fd = mkstemp(capturePath);
  fflush(stderr);
  savedStderr = dup(2);
  dup2(fd, 2);
  /* Descriptor 2 now keeps the file open, so the first descriptor is no longer needed. */
  close(fd);
}
static int CaptureEndContains(const char* text) {
  char log[4096];
  FILE* file;
  size_t length;
  /* Buffered text must reach the file before descriptor 2 goes back to the real standard error. */
  fflush(stderr);
  dup2(savedStderr, 2);
  close(savedStderr);
  file = fopen(capturePath, "rb");
  /* One byte is kept free for the terminator. If the file cannot be opened the text is empty, and
     the search for a message then fails. */
  length = file ? fread(log, 1, sizeof log - 1, file) : 0;
  if (file) fclose(file);
  log[length] = '\0';
  unlink(capturePath);
  /* mkstemp needs the X characters again for the next capture. */
  strcpy(capturePath, "/tmp/keepsake-stderr-XXXXXX");
  return strstr(log, text) != NULL;
}

/* A NULL pointer where bytes go or come from fails the call, which opens nothing. */
static void TestNullPointersOpenNothing(void) {
  TKeepsakeInfo info = {9, 9, 9};
  unsigned char abc[3] = {'a', 'b', 'c'};
  CHECK(LoadFromFileStorage(NULL, 0, "nullcb", NULL) == 0);
  CHECK(!Exists(0, "nullcb") && !Exists(1, "nullcb"));
  CHECK(StoreToFileStorage(1, "nullp", abc, 3) == 1);
  CHECK(ReadFromFileStorage(1, "nullp", NULL, 64) == 0);
  CHECK(StoreToFileStorage(1, "nullp", NULL, 3) == 0);
  /* Neither the refused read nor the refused store changed the record made at the start. */
  CHECK(CopyEquals(0, "nullp", kAbcV1, 19) && CopyEquals(1, "nullp", kAbcV1, 19));
  GetFileStorageInfo("nullp", NULL);
  GetFileStorageInfo("nullp", &info);
  CHECK(info.source == 1 && info.dataSize == 3 && info.version == 1);
  CHECK(ReadFromFileStorage(1, "nullnew", NULL, 64) == 0);
  CHECK(StoreToFileStorage(1, "nullnew", NULL, 1) == 0);
  /* Reading an unknown name with a real buffer creates empty files (see TestNameNeverStored), so
     their absence shows that the call was refused before opening anything. */
  CHECK(!Exists(0, "nullnew") && !Exists(1, "nullnew"));
}

static void TestNameNeverStored(void) {
  /* Starting from 9 proves that the zeros checked below were written by the call. */
  TKeepsakeInfo info = {9, 9, 9};
  unsigned char buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  Seen seen;
  GetFileStorageInfo("never", &info);
  CHECK(info.source == 0 && info.dataSize == 0 && info.version == 0);
  /* Version 0 is what a cleared record has, so this shows that an empty file is not taken for an
     empty record. */
  CHECK(ReadFromFileStorage(0, "never", buffer, 4) == 0);
  Reset(&seen, 7);
  CHECK(LoadFromFileStorage(&seen, 0, "never", Remember) == 0);
  CHECK(seen.calls == 0);
  /* Length 0 rather than -1: asking for the name created both files, without a header. */
  CHECK(ReadCopy(0, "never", buffer, 4) == 0 && ReadCopy(1, "never", buffer, 4) == 0);
}

static void TestClearGivesEmptyRecordOfVersion0(void) {
  TKeepsakeInfo info;
  Seen seen;
  unsigned char data[3] = {1, 2, 3};
  CHECK(StoreToFileStorage(4, "cleared", data, 3) == 1);
  ClearFileStorage("cleared");
  CHECK(CopyEquals(0, "cleared", kEmptyV0, 16) && CopyEquals(1, "cleared", kEmptyV0, 16));
  GetFileStorageInfo("cleared", &info);
  /* Source 1 tells a cleared record from a name never stored, which reports source 0; size and
     version are 0 in both cases. */
  CHECK(info.source == 1 && info.dataSize == 0 && info.version == 0);
  Reset(&seen, 42);
  CHECK(LoadFromFileStorage(&seen, 0, "cleared", Remember) == 42);
  CHECK(seen.calls == 1 && seen.length == 0);
  Reset(&seen, 42);
  /* The record now has version 0, so asking for version 1 fails without a callback. */
  CHECK(LoadFromFileStorage(&seen, 1, "cleared", Remember) == 0);
  CHECK(seen.calls == 0);
  /* An empty record needs no buffer; one with bytes does. */
  CHECK(ReadFromFileStorage(0, "cleared", NULL, 0) == 1);
  /* Refused for its version; the refusal two lines further on has the right version but 3 bytes
     that do not fit into 0. */
  CHECK(ReadFromFileStorage(1, "cleared", NULL, 0) == 0);
  CHECK(StoreToFileStorage(4, "cleared", data, 3) == 1);
  CHECK(ReadFromFileStorage(4, "cleared", NULL, 0) == 0);
}

static void TestStoreThenLoadAndVersions(void) {
  unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned char other[5] = {5, 4, 3, 2, 1};
  unsigned char buffer[8];
  Seen seen;
  CHECK(StoreToFileStorage(1, "abc", abc, 3) == 1);
  CHECK(CopyEquals(0, "abc", kAbcV1, 19) && CopyEquals(1, "abc", kAbcV1, 19));
  Reset(&seen, 1);
  CHECK(LoadFromFileStorage(&seen, 1, "abc", Remember) == 1);
  CHECK(seen.calls == 1 && seen.length == 3 && memcmp(seen.data, abc, 3) == 0);

  memset(buffer, 0xEE, sizeof buffer);
  CHECK(ReadFromFileStorage(1, "abc", buffer, 2) == 0); /* one byte short */
  /* A read refused for lack of room leaves the buffer as it was, with no partial data. */
  CHECK(buffer[0] == 0xEE && buffer[1] == 0xEE);
  /* The size given is a capacity, not an exact length: 3 of the 8 bytes are written and buffer[3]
     keeps its filler. */
  CHECK(ReadFromFileStorage(1, "abc", buffer, 8) == 1);
  CHECK(memcmp(buffer, abc, 3) == 0 && buffer[3] == 0xEE);

  CHECK(StoreToFileStorage(2, "abc", other, 5) == 1);
  Reset(&seen, 1);
  /* Versions must match exactly; after the store of version 2, a request for version 1 finds
     nothing. */
  CHECK(LoadFromFileStorage(&seen, 1, "abc", Remember) == 0 && seen.calls == 0);
  CHECK(LoadFromFileStorage(&seen, 2, "abc", Remember) == 1);
  CHECK(seen.length == 5 && memcmp(seen.data, other, 5) == 0);
}

/* The first copy has a sound header but another version (or damaged data); the callback gets
 * the second copy's bytes and length, whether that is longer or shorter. */
static void TestCallbackGetsTheCopyThatWasRead(void) {
  /* Each pair is the stale length, then the current one. The good copy is longer in the first
     round and shorter in the second, so a length taken from the wrong copy is caught both ways. */
  static const int lengths[][2] = {{5, 100}, {100, 3}};
  unsigned char first[256];
  /* One more than the longest record, because data + 1 with length 100 reads up to data[100]. */
  unsigned char data[101];
  long firstLength;
  int i, k;
  Seen seen;
  for (k = 0; k < 2; ++k) {
    int staleLength = lengths[k][0], currentLength = lengths[k][1];
    /* Neighbouring bytes differ, so the record at data + 1 cannot be mistaken for the one at data:
       for k = 0 they begin 3, 6, 9 and 0, 3, 6. */
    for (i = 0; i < 101; ++i) data[i] = (unsigned char)(i * 3 + k);
    CHECK(StoreToFileStorage(9, "cb", data, staleLength) == 1);
    /* The version 9 file is saved now because the next store overwrites both copies; putting it
       back afterwards leaves the two folders disagreeing. */
    firstLength = ReadCopy(0, "cb", first, sizeof first);
    CHECK(StoreToFileStorage(1, "cb", data + 1, currentLength) == 1);
    CHECK(WriteCopy(0, "cb", first, firstLength)); /* first copy: sound, version 9 */
    Reset(&seen, 1);
    CHECK(LoadFromFileStorage(&seen, 1, "cb", Remember) == 1);
    CHECK(seen.length == currentLength && memcmp(seen.data, data + 1, (size_t)currentLength) == 0);

    /* Damaged data under a sound header of the right version. */
    firstLength = ReadCopy(0, "cb", first, sizeof first);
    /* The load above must have rewritten the stale first copy from the second: with a current
       length of 100 the file is now 116 bytes, not 21. */
    CHECK(firstLength == 16 + currentLength);
    /* Offset 16 is the first data byte, just behind the header, so the header stays sound while
       the data no longer matches its checksum. */
    first[16] ^= 0x40;
    /* The lengths swap roles here: in the first round the damaged copy holds 100 bytes and the
       good second copy holds 5. */
    CHECK(StoreToFileStorage(1, "cb", data, staleLength) == 1);
    CHECK(WriteCopy(0, "cb", first, firstLength));
    Reset(&seen, 1);
    CHECK(LoadFromFileStorage(&seen, 1, "cb", Remember) == 1);
    CHECK(seen.length == staleLength && memcmp(seen.data, data, (size_t)staleLength) == 0);
  }
}

static void TestUnsafeNamesAndLimitsTouchNothing(void) {
  /* Room for one character above the limit and the terminator. */
  char tooLong[KEEPSAKE_MAX_NAME_LENGTH + 2];
  const char* names[] = {"", ".", "..", "../storage1/escape", "a/b", tooLong};
  unsigned char data[4] = {1, 2, 3, 4};
  unsigned char buffer[4];
  TKeepsakeInfo info;
  Seen seen;
  size_t i;
  /* names already points at this array, so it must be filled before the loop uses it. */
  memset(tooLong, 'n', sizeof tooLong - 1);
  tooLong[sizeof tooLong - 1] = '\0';
  for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
    CHECK(StoreToFileStorage(1, names[i], data, 4) == 0);
    CHECK(ReadFromFileStorage(1, names[i], buffer, 4) == 0);
    Reset(&seen, 1);
    CHECK(LoadFromFileStorage(&seen, 1, names[i], Remember) == 0 && seen.calls == 0);
    GetFileStorageInfo(names[i], &info);
    CHECK(info.source == 0);
    ClearFileStorage(names[i]);
  }
  /* Joined to the first folder, "../storage1/escape" would have led to this file. */
  CHECK(!Exists(1, "escape"));
  tooLong[KEEPSAKE_MAX_NAME_LENGTH] = '\0'; /* cutting would have made this name */
  CHECK(!Exists(0, tooLong) && !Exists(1, tooLong));
  CHECK(StoreToFileStorage(1, tooLong, data, 4) == 1); /* at the limit it is accepted */
  CHECK(Exists(0, tooLong) && Exists(1, tooLong));

  CHECK(StoreToFileStorage(1, "limits", data, -1) == 0);
  /* The array has 4 bytes, so the size has to be refused before any data is read. */
  CHECK(StoreToFileStorage(1, "limits", data, KEEPSAKE_MAX_DATA_SIZE + 1) == 0);
  CHECK(!Exists(0, "limits") && !Exists(1, "limits"));
}

/* The tests use different record names, so their order does not matter, but the folders must start
   empty: a second run would already find the file of the longest name. */
static void RunWithBothFolders(void) {
  TestNullPointersOpenNothing();
  TestNameNeverStored();
  TestClearGivesEmptyRecordOfVersion0();
  TestStoreThenLoadAndVersions();
  TestCallbackGetsTheCopyThatWasRead();
  TestUnsafeNamesAndLimitsTouchNothing();
}

/* /storage0 is missing: the first copy cannot be opened. */
static void RunWithoutFirstFolder(void) {
  unsigned char data[3] = {7, 7, 7};
  unsigned char buffer[8];
  TKeepsakeInfo info;
  Seen seen;
  /* Planted by hand, since a store through the library fails while the first folder is missing. */
  CHECK(WriteCopy(1, "kept", kAbcV1, 19));

  CaptureBegin();
  CHECK(StoreToFileStorage(1, "kept", data, 3) == 0);
  CHECK(CaptureEndContains("[E] FileStorage: Cannot open file '/storage0/kept'"));
  /* The store gave up at the first copy, so the second still holds the old record and not the
     three sevens. */
  CHECK(CopyEquals(1, "kept", kAbcV1, 19));

  CaptureBegin();
  memset(buffer, 0xEE, sizeof buffer);
  CHECK(ReadFromFileStorage(1, "kept", buffer, 8) == 1);
  /* The read succeeds from the second copy, yet the failure to open the first is still logged. */
  CHECK(CaptureEndContains("Cannot open file '/storage0/kept'"));
  CHECK(memcmp(buffer, "abc", 3) == 0 && buffer[3] == 0xEE);

  GetFileStorageInfo("kept", &info);
  /* Source 2 means that the header came from the second copy. */
  CHECK(info.source == 2 && info.dataSize == 3 && info.version == 1);
  Reset(&seen, 5);
  CHECK(LoadFromFileStorage(&seen, 1, "kept", Remember) == 5);
  CHECK(seen.length == 3 && memcmp(seen.data, "abc", 3) == 0);
  CHECK(CopyEquals(1, "kept", kAbcV1, 19));

  ClearFileStorage("kept"); /* the first copy fails, so the second keeps its record */
  CHECK(CopyEquals(1, "kept", kAbcV1, 19));
}

int main(int argc, char** argv) {
  struct stat status;
  int noFirst = argc > 1 && strcmp(argv[1], "--no-storage0") == 0;
  /* Copy the library's log lines to standard error, where the checks can see them. */
  openlog("keepsake_c_api_test", LOG_PERROR, LOG_USER);
  /* Both sides of the last comparison are 0 or 1. Without the option a missing /storage0 gives 0
     == 0 and stops the run; with it an existing one gives 1 == 1 and stops it too. */
  if (stat("/storage1", &status) != 0 || (stat("/storage0", &status) == 0) == noFirst) {
    fprintf(stderr, "keepsake_c_api_test: needs the simulated device's copy folders\n");
    /* Status 2 keeps an unsuitable environment apart from failed checks, which give 1. */
    return 2;
  }
  if (noFirst) {
    RunWithoutFirstFolder();
  } else {
    RunWithBothFolders();
  }
  closelog();
  printf("keepsake C interface: %d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
