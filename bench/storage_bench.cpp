// StoreToFileStorage and ReadFromFileStorage against what a user would write by hand. Store:
// a temporary file, fdatasync, rename, fsync of the folder, for each of two copies. Load:
// reading both copy files whole and checking both CRC-32 values of each, which is the least a
// load that trusts neither copy must do. Each runs on a disk folder and on tmpfs.
//
// The C functions use the fixed folders /storage0 and /storage1, which the host must not be
// touched at. The benchmark therefore runs their code path, a StorageService over FileStorage,
// with a factory that maps "/storageN/<name>" into a bench folder: the same objects and system
// calls (locks and folder syncs included) as the exported functions, in another folder.
//
// Folders: <disk>/keepsake-bench-XXXXXX (disk: $KEEPSAKE_BENCH_DISK_DIR, default /var/tmp) and
// /dev/shm/keepsake-bench-XXXXXX; both are removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "checksums/crc32.h"
#include "keepsake/Storage.h"
#include "keepsake/StorageService.h"
#include "keepsake/keepsake.h"

namespace {

constexpr unsigned int kVersion = 1;
constexpr const char* kName = "record";
constexpr const char* kBaselineName = "by-hand";
const int kSizes[] = {64, 4096, 1 << 20, KEEPSAKE_MAX_DATA_SIZE};

// A folder with storage0/ and storage1/ inside, removed when destroyed.
class BenchFolder {
 public:
  BenchFolder(std::string kind, const std::string& parent) : kind_(std::move(kind)) {
    std::string pattern = parent + "/keepsake-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::exit(1);
    }
    root_ = pattern;
    for (const char* copy : {"/storage0", "/storage1"}) mkdir((root_ + copy).c_str(), 0700);
  }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  const std::string& kind() const { return kind_; }
  const std::string& root() const { return root_; }

  // "/storage0/<name>" as the record store forms it, opened inside this folder instead.
  std::function<Storage*(void*)> Factory() const {
    std::string root = root_;
    return [root](void* path) -> Storage* {
      return new FileStorage((root + static_cast<const char*>(path)).c_str(), false);
    };
  }

 private:
  std::string kind_;
  std::string root_;
};

std::vector<unsigned char> RecordOf(int size) {
  std::vector<unsigned char> data(static_cast<size_t>(size));
  std::mt19937 rng(static_cast<unsigned int>(size));
  for (auto& byte : data) byte = static_cast<unsigned char>(rng());
  return data;
}

bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The hand-written durable replace of one copy: temporary file, fdatasync, rename, folder fsync.
bool ReplaceDurably(const std::string& folder, const unsigned char* data, size_t size) {
  std::string target = folder + "/" + kBaselineName;
  std::string temporary = target + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size) && fdatasync(fd) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  return ok;
}

// The hand-written check of one copy: read the whole file, then both CRC-32 values of its
// header (the floor for what a load must do with each copy).
bool ReadAndCheck(const std::string& path, unsigned char* buffer, size_t capacity) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + done, capacity - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  if (done < sizeof(TStorageHeader)) return false;
  TStorageHeader header;
  std::memcpy(&header, buffer, sizeof header);
  unsigned int headerCrc = header.headerCrc, dataCrc = header.dataCrc;
  header.headerCrc = 0;
  header.dataCrc = 0;
  unsigned int crc = crc32(0xFFFFFFFFu, reinterpret_cast<unsigned char*>(&header), sizeof header);
  if (crc != headerCrc || header.size != done) return false;
  return crc32(crc, buffer + sizeof header, static_cast<unsigned int>(done - sizeof header)) ==
         dataCrc;
}

void Store(benchmark::State& state, const BenchFolder* folder, int size) {
  std::vector<unsigned char> data = RecordOf(size);
  auto factory = folder->Factory();
  for (auto _ : state) {
    StorageService service(kVersion, factory, kName);
    if (!service.Store(data.data(), size)) state.SkipWithError("Store failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void StoreBaseline(benchmark::State& state, const BenchFolder* folder, int size) {
  std::vector<unsigned char> data = RecordOf(size);
  for (auto _ : state) {
    for (const char* copy : {"/storage0", "/storage1"}) {
      if (!ReplaceDurably(folder->root() + copy, data.data(), data.size())) {
        state.SkipWithError("hand-written replace failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void Load(benchmark::State& state, const BenchFolder* folder, int size) {
  std::vector<unsigned char> data = RecordOf(size);
  std::vector<unsigned char> buffer(data.size());
  auto factory = folder->Factory();
  StorageService(kVersion, factory, kName).Store(data.data(), size);
  for (auto _ : state) {
    StorageService service(kVersion, factory, kName);
    if (!service.Load(buffer.data(), size)) state.SkipWithError("Load failed");
  }
  if (buffer != data) state.SkipWithError("Load returned other bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void LoadBaseline(benchmark::State& state, const BenchFolder* folder, int size) {
  std::vector<unsigned char> data = RecordOf(size);
  auto factory = folder->Factory();
  StorageService(kVersion, factory, kName).Store(data.data(), size);
  std::vector<unsigned char> buffer(data.size() + sizeof(TStorageHeader) + 1);
  for (auto _ : state) {
    for (const char* copy : {"/storage0/", "/storage1/"}) {
      if (!ReadAndCheck(folder->root() + copy + kName, buffer.data(), buffer.size())) {
        state.SkipWithError("hand-written check failed");
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

}  // namespace

int main(int argc, char** argv) {
  const char* diskParent = std::getenv("KEEPSAKE_BENCH_DISK_DIR");
  BenchFolder disk("disk", diskParent != nullptr && *diskParent != '\0' ? diskParent : "/var/tmp");
  BenchFolder tmpfs("tmpfs", "/dev/shm");

  using Body = void (*)(benchmark::State&, const BenchFolder*, int);
  const std::pair<const char*, Body> kinds[] = {{"Store", Store},
                                                {"StoreBaseline", StoreBaseline},
                                                {"Load", Load},
                                                {"LoadBaseline", LoadBaseline}};
  for (const BenchFolder* folder : {&disk, &tmpfs}) {
    for (int size : kSizes) {
      for (const auto& [what, body] : kinds) {
        std::string name = std::string(what) + "/" + folder->kind() + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), body, folder, size)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
