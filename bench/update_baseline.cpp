// update_baseline [--checks] IMAGE PARTITION: writes every 64 KiB block of IMAGE at its place
// in the existing file or device PARTITION, each with open, seek, one write, fdatasync, close
// and sync() (the partition writer's own steps), and prints the elapsed wall time in seconds.
// With --checks it also does the checksum work that an update cannot do without: the CRC-32 of
// each block (the chunk's reply) before its write, and at the end one CRC-64 pass over the
// partition read back; it then prints the wall time and the CPU time (user + system) of the
// whole run in seconds. Exit status 0 ok, 1 on an I/O error, 2 on a usage error.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "checksums/crc32.h"
#include "checksums/crc64.h"

namespace {

constexpr size_t kBlock = 65536;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double CpuSeconds() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One CRC-64 pass over the device at `path`, in large reads; false on a read error.
bool Crc64Pass(const char* path, uint64_t* crc) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  std::vector<unsigned char> buffer(4 * kBlock);
  uint64_t r = 0;
  ssize_t n;
  while ((n = read(fd, buffer.data(), buffer.size())) > 0)
    r = crc64Update(buffer.data(), static_cast<unsigned int>(n), r);
  close(fd);
  *crc = crc64Final(r);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checks = argc == 4 && std::strcmp(argv[1], "--checks") == 0;
  if (argc != 3 && !checks) {
    std::fprintf(stderr, "usage: update_baseline [--checks] IMAGE PARTITION\n");
    return 2;
  }
  const char* imagePath = argv[argc - 2];
  const char* partition = argv[argc - 1];
  FILE* in = std::fopen(imagePath, "rb");
  if (in == nullptr) {
    std::perror(imagePath);
    return 1;
  }
  std::vector<unsigned char> image;
  static unsigned char buffer[kBlock];
  size_t n;
  while ((n = std::fread(buffer, 1, kBlock, in)) > 0) image.insert(image.end(), buffer, buffer + n);
  std::fclose(in);
  const size_t blocks = image.size() / kBlock;

  const double start = Now(), cpuStart = CpuSeconds();
  uint32_t replies = 0;  // keeps the CRC-32 work from being optimised away
  for (size_t i = 0; i < blocks; ++i) {
    const unsigned char* block = image.data() + i * kBlock;
    if (checks) replies ^= crc32(0, block, kBlock);
    int fd = open(partition, O_WRONLY);
    if (fd < 0 || lseek(fd, static_cast<off_t>(i * kBlock), SEEK_SET) < 0 ||
        write(fd, block, kBlock) != static_cast<ssize_t>(kBlock) || fdatasync(fd) != 0) {
      std::perror(partition);
      return 1;
    }
    close(fd);
    sync();
  }
  uint64_t crc = 0;
  if (checks && !Crc64Pass(partition, &crc)) {
    std::perror(partition);
    return 1;
  }
  if (checks) {
    std::printf("%.6f %.6f\n", Now() - start, CpuSeconds() - cpuStart);
    std::fprintf(stderr, "update_baseline: replies %08x, partition crc64 %016llx\n", replies,
                 static_cast<unsigned long long>(crc));
  } else {
    std::printf("%.6f\n", Now() - start);
  }
  return 0;
}
