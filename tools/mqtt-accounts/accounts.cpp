#include "accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mqtt_client.h"
#include "mqtt_local_account.h"
#include "toolkit/io.h"

namespace mqtt_accounts {
namespace {

// The local account of `name`; false when the key gives none.
bool Credentials(const KeySource& key, const char* name, std::string* user, std::string* password) {
  char user_buffer[MQTT_LOCAL_ACCOUNT_FIELD_SIZE] = {};
  char password_buffer[MQTT_LOCAL_ACCOUNT_FIELD_SIZE] = {};
  int ok = key.key_file.empty()
               ? BuildMqttLocalAccountCredentials(name, kLocalAccountSuffix, user_buffer,
                                                  password_buffer)
               : BuildMqttLocalAccountCredentialsWithKeyFile(
                     key.key_file.c_str(), name, kLocalAccountSuffix, user_buffer, password_buffer);
  if (ok) {
    *user = user_buffer;
    *password = password_buffer;
  }
  std::memset(password_buffer, 0, sizeof password_buffer);
  return ok != 0;
}

std::string KeyError(const KeySource& key) {
  std::string file = key.key_file;
  if (file.empty()) {
    const char* env = getenv("MQTT_LOCAL_ACCOUNT_KEY_FILE");
    file = env != nullptr && env[0] != '\0' ? env : MQTT_LOCAL_ACCOUNT_KEY_PATH;
  }
  return "no account key: '" + file + "' is missing, unreadable or empty";
}

void Wipe(std::string* text) {
  if (!text->empty()) std::memset(&(*text)[0], 0, text->size());
}

// What a write in progress has made and not yet renamed or removed, in fixed buffers that a
// signal handler may read: a temporary file beside an output, or the private folder in which
// mosquitto_passwd hashes (with its child's id while it runs).
char g_temporary[4096];
char g_folder[4096];
volatile pid_t g_child = 0;

// The names inside the private folder: the plain entries that mosquitto_passwd hashes in place,
// and the backup of them that it writes beside its input while it works.
const char kPlainName[] = "/passwd";
const char kBackupName[] = "/passwd.tmp";

// Runs `set` with SIGINT and SIGTERM held off, so that a handler never sees half of it.
template <typename F>
void Guarded(F set) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  set();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Records `name` (empty: none) as the temporary file in progress.
void Track(const char* name) {
  Guarded([name] { std::snprintf(g_temporary, sizeof g_temporary, "%s", name); });
}

// Removes the temporary file `name` and forgets it.
void Discard(const std::string& name) {
  unlink(name.c_str());
  Track("");
}

// A new private file beside `path`; returns its name and descriptor, or -1. It is tracked from
// the moment it exists.
int CreateTemporary(const std::string& path, std::string* temporary) {
  std::string pattern = path + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = -1;
  Guarded([&] {
    fd = mkstemp(name.data());
    if (fd >= 0) {
      *temporary = name.data();
      std::snprintf(g_temporary, sizeof g_temporary, "%s", name.data());
    }
  });
  return fd;
}

// `folder` + `leaf` into `out` (capacity `size`) without allocating; false if it does not fit.
bool JoinFixed(char* out, size_t size, const char* folder, const char* leaf) {
  int n = std::snprintf(out, size, "%s%s", folder, leaf);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Stops the hashing child if one runs and removes the private folder with everything in it.
// Async-signal-safe: only fixed buffers and system calls.
void RemovePrivateFolder() {
  pid_t child = g_child;
  if (child > 0) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    g_child = 0;
  }
  if (g_folder[0] == '\0') return;
  char name[sizeof g_folder + 16];
  if (JoinFixed(name, sizeof name, g_folder, kPlainName)) unlink(name);
  if (JoinFixed(name, sizeof name, g_folder, kBackupName)) unlink(name);
  rmdir(g_folder);
}

// Removes whatever else the hashing left in the folder (normal paths only), then the folder.
void DiscardPrivateFolder() {
  std::string folder = g_folder;
  if (!folder.empty()) {
    if (DIR* dir = opendir(folder.c_str())) {
      while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          unlinkat(dirfd(dir), e->d_name, 0);
        }
      }
      closedir(dir);
    }
  }
  Guarded([] {
    RemovePrivateFolder();
    g_folder[0] = '\0';
  });
}

// A new folder beside `path` that only this user can enter (mode 0700), tracked from the
// moment it exists. False with `error` on failure.
bool CreatePrivateFolder(const std::string& path, std::string* error) {
  std::string pattern = path + ".XXXXXX";
  if (pattern.size() + sizeof kBackupName >= sizeof g_folder) {
    *error = "the path '" + path + "' is too long";
    return false;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  bool ok = false;
  Guarded([&] {
    ok = mkdtemp(name.data()) != nullptr;
    if (ok) std::snprintf(g_folder, sizeof g_folder, "%s", name.data());
  });
  if (!ok) *error = "cannot create a folder beside '" + path + "': " + std::strerror(errno);
  return ok;
}

// Runs `mosquitto_passwd -U file` with umask 077, so that the backup of the plain entries that
// it writes beside `file` is private too; true when it exits with 0.
bool HashInPlace(const std::string& file, std::string* error) {
  pid_t child = -1;
  Guarded([&] {
    child = fork();
    if (child > 0) g_child = child;
  });
  if (child < 0) {
    *error = std::string("cannot start mosquitto_passwd: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    umask(077);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execlp("mosquitto_passwd", "mosquitto_passwd", "-U", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool waited = true;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = std::string("waiting for mosquitto_passwd: ") + std::strerror(errno);
      waited = false;
      break;
    }
  }
  if (!waited) return false;  // g_child stays set: discarding the folder stops it
  Guarded([] { g_child = 0; });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    *error = "mosquitto_passwd not found (install mosquitto)";
  } else {
    *error = "mosquitto_passwd failed";
  }
  return false;
}

// Writes `text` into a new private file beside `path`; returns its name, or empty.
std::string WriteTemporary(const std::string& path, const std::string& text, unsigned mode,
                           std::string* error) {
  std::string temporary;
  int fd = CreateTemporary(path, &temporary);
  if (fd < 0) {
    *error = "cannot create a file beside '" + path + "': " + std::strerror(errno);
    return {};
  }
  bool ok =
      fchmod(fd, mode) == 0 && toolkit::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  int saved_errno = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    Discard(temporary);
    *error = "cannot write '" + temporary + "': " + std::strerror(saved_errno);
    return {};
  }
  return temporary;
}

bool Install(const std::string& temporary, const std::string& path, std::string* error) {
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace '" + path + "': " + std::strerror(errno);
    Discard(temporary);
    return false;
  }
  Track("");
  return true;
}

}  // namespace

void RemoveTemporaries() {
  if (g_temporary[0] != '\0') unlink(g_temporary);
  RemovePrivateFolder();
}

std::string AccountAcl(const std::string& user, const char* rules) {
  std::string acl = "user " + user + "\n";
  while (*rules != '\0') {
    const char* end = std::strchr(rules, '\n');
    if (end == nullptr) end = rules + std::strlen(rules);
    const char* last = end;
    while (last > rules && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r')) --last;
    if (last > rules) acl.append(rules, last).append("\n");
    rules = *end == '\n' ? end + 1 : end;
  }
  return acl + "\n";
}

std::string FormatAcl(const MqttModuleInfo* table, size_t count) {
  std::string acl;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = table[i].name;
    if (name.size() + std::strlen(kLocalAccountSuffix) + 1 > MQTT_LOCAL_ACCOUNT_FIELD_SIZE)
      return {};
    acl += AccountAcl(name + kLocalAccountSuffix, table[i].acl);
  }
  return acl;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string* error) {
  std::string temporary = WriteTemporary(path, text, mode, error);
  return !temporary.empty() && Install(temporary, path, error);
}

bool WritePasswordFile(const KeySource& key, const MqttModuleInfo* table, size_t count,
                       const std::vector<SenderAccount>& senders, const std::string& path,
                       std::string* error) {
  std::string plain;
  for (size_t i = 0; i < count; ++i) {
    std::string user, password;
    if (!Credentials(key, table[i].name, &user, &password)) {
      Wipe(&plain);
      *error = KeyError(key);
      return false;
    }
    plain += user + ":" + password + "\n";
    Wipe(&password);
  }
  for (const SenderAccount& sender : senders) plain += sender.name + ":" + sender.password + "\n";
  if (!CreatePrivateFolder(path, error)) {
    Wipe(&plain);
    return false;
  }
  const std::string file = std::string(g_folder) + kPlainName;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && toolkit::WriteAll(fd, plain.data(), plain.size()) && fsync(fd) == 0;
  int saved_errno = errno;
  if (fd >= 0 && close(fd) != 0) ok = false;
  Wipe(&plain);
  if (!ok) {
    *error = "cannot write '" + file + "': " + std::strerror(saved_errno);
  } else if (HashInPlace(file, error)) {
    if (rename(file.c_str(), path.c_str()) == 0) {
      DiscardPrivateFolder();
      return true;
    }
    *error = "cannot replace '" + path + "': " + std::strerror(errno);
  }
  DiscardPrivateFolder();
  return false;
}

bool WriteClientConfig(const KeySource& key, const MqttModuleInfo& module, const std::string& path,
                       std::string* error) {
  std::string user, password;
  if (!Credentials(key, module.name, &user, &password)) {
    *error = KeyError(key);
    return false;
  }
  std::string text = "-h localhost\n-p 1883\n-u " + user + "\n-P " + password + "\n";
  Wipe(&password);
  struct stat st;
  bool ok = true;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // Each client reads the file of its own name: write all three.
    for (const char* client : kClientConfigNames) {
      if (!WriteFileAtomically(path + "/" + client, text, 0600, error)) {
        ok = false;
        break;
      }
    }
  } else {
    ok = WriteFileAtomically(path, text, 0600, error);
  }
  Wipe(&text);
  return ok;
}

}  // namespace mqtt_accounts
