/*
 * Reads payloads and images, and writes outputs so that a failure or a stop signal leaves the
 * finished file or the earlier one, writes in place excepted. At each stage WriteOutput tells
 * GuardOutput which temporary file to remove and what to say; both go into globals that
 * OnStopSignal uses. Images pass through a temporary file and a rename. A key pair passes through
 * a private folder and hard links instead, and relies on its caller to hold the signals back.
 */
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "toolkit/io.h"

namespace fwimage {

namespace {

// The handler only makes async-signal-safe calls on text that GuardOutput prepared beforehand.
char g_interruptedTemp[4096];
// This text stands until the first GuardOutput call replaces it.
char g_interruptedText[4400] = "fwimage: interrupted; nothing was written\n";
size_t g_interruptedLength = strlen(g_interruptedText);

// Writes `data` into an existing file or device in place (a bound partition cannot be
// replaced by rename).
bool WriteInPlace(const std::string& path, const Bytes& data, bool truncate, std::string* error) {
  // Set before the open, because O_TRUNC already empties the file there. No temporary file is
  // named: the target itself is being written.
  GuardOutput("", "interrupted while '" + path +
                      "' was written in place: it may be partly written; run the same command "
                      "again");
  // Without O_CREAT a target that has vanished is an error and no new file appears. Truncating
  // matters for a regular file: 6 new bytes over 10 old ones would otherwise leave the last 4
  // behind.
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
  if (fd < 0 || !toolkit::WriteAll(fd, data.data(), data.size()) || fsync(fd) != 0) {
    *error = "cannot write '" + path + "': " + strerror(errno);
    // Closed only after the message is built, since close may change errno.
    if (fd >= 0) close(fd);
    return false;
  }
  if (close(fd) != 0) {
    *error = "cannot write '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

// Creates the temporary file beside `path` and guards it, with no interruption in between.
// Returns its descriptor and name, or -1.
int CreateGuardedTemp(const std::string& path, std::string* temp) {
  *temp = path + ".tmp.XXXXXX";
  StopSignalsHeld held;
  // mkstemp writes the chosen name over the X's, so it needs the string's own buffer.
  int fd = mkstemp(&(*temp)[0]);
  // The caller builds its message from errno, which the calls in GuardOutput may change.
  const int savedErrno = errno;
  GuardOutput(fd >= 0 ? *temp : "", "interrupted; '" + path +
                                        "' was not written (an existing one is unchanged); run "
                                        "the same command again");
  errno = savedErrno;
  return fd;
}

// Fsyncs `folder`, so that the names just made in it are on the medium.
void SyncFolder(const std::string& folder) {
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the names exist by now, so a folder that cannot be opened or synced is not
  // reported as a failure.
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

}  // namespace

StopSignalsHeld::StopSignalsHeld() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old_);
}

// Restores the mask that was found instead of unblocking, so holds can be nested: the signals stay
// blocked until the outermost one goes.
StopSignalsHeld::~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void OnStopSignal(int signal) {
  if (g_interruptedTemp[0] != '\0') unlink(g_interruptedTemp);
  ssize_t ignored = write(STDERR_FILENO, g_interruptedText, g_interruptedLength);
  (void)ignored;
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, which would not be
  // allowed in a signal handler. SIGINT (2) gives status 130 and SIGTERM (15) gives 143.
  _exit(128 + signal);
}

void GuardOutput(const std::string& temp, const std::string& text) {
  // The name, the text and its length must change together; a signal in between would pair the old
  // ones with the new.
  StopSignalsHeld held;
  snprintf(g_interruptedTemp, sizeof g_interruptedTemp, "%s", temp.c_str());
  snprintf(g_interruptedText, sizeof g_interruptedText, "fwimage: %s\n", text.c_str());
  g_interruptedLength = strlen(g_interruptedText);
}

bool WriteOutput(const std::string& path, const Bytes& data, std::string* error) {
  struct stat st;
  // stat follows links, so a link to a device is written in place as well. A path that does not
  // exist goes on to the temporary file.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return WriteInPlace(path, data, false, error);
  std::string temp;
  int fd = CreateGuardedTemp(path, &temp);
  if (fd < 0) {
    *error = "cannot create '" + temp + "': " + strerror(errno);
    return false;
  }
  // Synced before the rename, so that the output name does not come to stand for data that is not
  // on the medium yet.
  bool ok = toolkit::WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  int savedErrno = errno;
  // A failed close counts as a write error, but does not hide an earlier one.
  if (close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok) {
    // The umask can be read only by setting it, so it is put back at once. mkstemp creates the
    // file with mode 0600; with a umask of 022 the chmod makes it 0644, as for an ordinary new
    // file.
    mode_t mask = umask(0);
    umask(mask);
    chmod(temp.c_str(), 0666 & ~mask);
    if (rename(temp.c_str(), path.c_str()) == 0) {
      // The temporary name is gone after the rename, so the guard must no longer name it.
      GuardOutput("", "interrupted after '" + path + "' was written");
      return true;
    }
    savedErrno = errno;
  }
  unlink(temp.c_str());
  // `ok` is still true only if the data was written and just the rename failed.
  if (ok && savedErrno == EBUSY) return WriteInPlace(path, data, true, error);
  *error = "cannot write '" + path + "': " + strerror(savedErrno);
  return false;
}

bool ReadPayload(const std::string& path, Bytes* data, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open payload '" + path + "': " + strerror(errno);
    return false;
  }
  struct stat st;
  // A regular file that is too large is refused before a byte of it is read.
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kMaxPayload) {
    fclose(file);
    *error = "payload '" + path + "' is " + std::to_string(st.st_size) + " bytes; at most " +
             std::to_string(kMaxPayload) +
             " fit between the 48-byte header and the 4096-byte signature trailer";
    return false;
  }
  data->clear();
  unsigned char buffer[65536];
  size_t got;
  // One byte more than fits is enough to know that it does not.
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    data->insert(data->end(), buffer, buffer + got);
    // A pipe has no size to check beforehand. One that is too long ends the loop here and the
    // function still returns true, so the caller has to compare the size with kMaxPayload.
    if (data->size() > kMaxPayload) break;
  }
  bool failed = ferror(file) != 0;
  int savedErrno = errno;
  fclose(file);
  if (failed) {
    *error = "cannot read payload '" + path + "': " + strerror(savedErrno);
    return false;
  }
  return true;
}

bool ReadImage(const std::string& path, Bytes* image, std::string* error) {
  uint64_t length = 0;
  int fd = OpenImageFile(path, &length, error);
  if (fd < 0) return false;
  // The extra byte shows that a file is longer than a partition without reading it all.
  const uint64_t want = std::min<uint64_t>(length, uint64_t{kFallbackPartitionSize} + 1);
  image->assign(static_cast<size_t>(want), 0);
  size_t got = 0;
  while (got < image->size()) {
    ssize_t n = read(fd, image->data() + got, image->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read '" + path + "': " + strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Drops the zero fill if the file ended before the length found at opening.
  image->resize(got);
  return true;
}

namespace {

// The refusal of a key pair name that is taken.
std::string TakenText(const std::string& name) {
  return "'" + name + "' exists; keygen never replaces a key (choose another name)";
}

}  // namespace

bool KeyPairNamesFree(const std::string& path, const std::string& publicPath, std::string* error) {
  for (const std::string* name : {&path, &publicPath}) {
    struct stat st;
    // lstat also finds a link that points nowhere. Any error counts as free here; a folder that is
    // missing or closed to us shows up when the pair is written.
    if (lstat(name->c_str(), &st) == 0) {
      *error = TakenText(*name);
      return false;
    }
  }
  return true;
}

bool WriteNewKeyPair(const signing::Key& key, const std::string& path,
                     const std::string& publicPath, std::string* error) {
  const size_t slash = path.rfind('/');
  // The folder must be on the same file system as the final names, because link() cannot cross to
  // another. For \"keys/fw\" it is \"keys/\", and for \"fw\" it is \".\".
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temp = folder + "/.fwimage-keygen.XXXXXX";
  if (mkdtemp(&temp[0]) == nullptr) {
    *error = "cannot create a folder beside '" + path + "': " + strerror(errno);
    return false;
  }
  const std::string tempKey = temp + "/key", tempPublic = temp + "/key.pub";
  bool ok = key.WriteKeyPair(tempKey.c_str(), tempPublic.c_str(), error);
  bool linkedKey = false;
  for (const auto& [from, to] :
       {std::make_pair(tempKey, path), std::make_pair(tempPublic, publicPath)}) {
    if (!ok) break;
    if (link(from.c_str(), to.c_str()) != 0) {
      *error = errno == EEXIST ? TakenText(to) : "cannot write '" + to + "': " + strerror(errno);
      ok = false;
      break;
    }
    if (to == path) linkedKey = true;
  }
  // Removes the private key only if this call linked it. If KEY.pub is taken, KEY was just made
  // and goes; if KEY itself was taken, it is someone else's file and stays.
  if (!ok && linkedKey) unlink(path.c_str());
  // After a success this removes only the second name of each file; the linked one keeps the data.
  // The folder must be empty before rmdir can remove it.
  unlink(tempKey.c_str());
  unlink(tempPublic.c_str());
  rmdir(temp.c_str());
  if (ok) SyncFolder(folder);
  return ok;
}

}  // namespace fwimage
