// update_baseline IMAGE PARTITION: writes every 64 KiB block of IMAGE at its place in the
// existing file PARTITION, each with open, seek, one write, fdatasync, close and sync() (the
// partition writer's own steps), and prints the elapsed wall time in seconds. Exit status 0 ok,
// 1 on an I/O error, 2 on a usage error.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

constexpr size_t kBlock = 65536;

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: update_baseline IMAGE PARTITION\n");
    return 2;
  }
  FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> image;
  unsigned char buffer[kBlock];
  size_t n;
  while ((n = std::fread(buffer, 1, kBlock, in)) > 0) image.insert(image.end(), buffer, buffer + n);
  std::fclose(in);
  const size_t blocks = image.size() / kBlock;

  const double start = Now();
  for (size_t i = 0; i < blocks; ++i) {
    int fd = open(argv[2], O_WRONLY);
    if (fd < 0 || lseek(fd, static_cast<off_t>(i * kBlock), SEEK_SET) < 0 ||
        write(fd, image.data() + i * kBlock, kBlock) != static_cast<ssize_t>(kBlock) ||
        fdatasync(fd) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    close(fd);
    sync();
  }
  std::printf("%.6f\n", Now() - start);
  return 0;
}
