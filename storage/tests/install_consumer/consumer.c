/* Calls of the installed C interface that touch no file: a null callback and refused names. */
#include <stdio.h>

#include <keepsake/keepsake.h>

static int Never(void* context, unsigned char* data, int length) {
  (void)context;
  (void)data;
  return length + 100;
}

int main(void) {
  TKeepsakeInfo info = {9, 9, 9};
  unsigned char data[1] = {0};
  int ok = 1;
  ok &= LoadFromFileStorage(NULL, 0, "any", NULL) == 0;
  ok &= LoadFromFileStorage(NULL, 0, "..", Never) == 0;
  ok &= StoreToFileStorage(1, "a/b", data, 1) == 0;
  ok &= ReadFromFileStorage(1, "", data, 1) == 0;
  GetFileStorageInfo(".", &info);
  ok &= info.source == 0 && info.dataSize == 0 && info.version == 0;
  ClearFileStorage("");
  printf("consumer_c: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}
