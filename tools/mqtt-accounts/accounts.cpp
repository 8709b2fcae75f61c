#include "accounts.h"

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

// The temporary file in progress, in a fixed buffer that a signal handler may read.
char g_temporary[4096];

// Records `name` (empty: none) as the temporary file in progress, with SIGINT and SIGTERM held
// off meanwhile so that a handler never reads half of it.
void Track(const char* name) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  std::snprintf(g_temporary, sizeof g_temporary, "%s", name);
  sigprocmask(SIG_SETMASK, &old, nullptr);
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
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &old);
  int fd = mkstemp(name.data());
  if (fd >= 0) {
    *temporary = name.data();
    Track(name.data());
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return fd;
}

// Runs `mosquitto_passwd -U file`; true when it exits with 0.
bool HashInPlace(const std::string& file, std::string* error) {
  pid_t child = fork();
  if (child < 0) {
    *error = std::string("cannot start mosquitto_passwd: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execlp("mosquitto_passwd", "mosquitto_passwd", "-U", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = std::string("waiting for mosquitto_passwd: ") + std::strerror(errno);
      return false;
    }
  }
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

const char* TemporaryInProgress() { return g_temporary; }

std::string FormatAcl(const MqttModuleInfo* table, size_t count) {
  std::string acl;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = table[i].name;
    if (name.size() + std::strlen(kLocalAccountSuffix) + 1 > MQTT_LOCAL_ACCOUNT_FIELD_SIZE)
      return {};
    acl += "user " + name + kLocalAccountSuffix + "\n";
    const char* rules = table[i].acl;
    while (*rules != '\0') {
      const char* end = std::strchr(rules, '\n');
      if (end == nullptr) end = rules + std::strlen(rules);
      const char* last = end;
      while (last > rules && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r')) --last;
      if (last > rules) acl.append(rules, last).append("\n");
      rules = *end == '\n' ? end + 1 : end;
    }
    acl += "\n";
  }
  return acl;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, unsigned mode,
                         std::string* error) {
  std::string temporary = WriteTemporary(path, text, mode, error);
  return !temporary.empty() && Install(temporary, path, error);
}

bool WritePasswordFile(const KeySource& key, const MqttModuleInfo* table, size_t count,
                       const std::string& path, std::string* error) {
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
  std::string temporary = WriteTemporary(path, plain, 0600, error);
  Wipe(&plain);
  if (temporary.empty()) return false;
  if (!HashInPlace(temporary, error)) {
    Discard(temporary);
    return false;
  }
  return Install(temporary, path, error);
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
  bool ok = WriteFileAtomically(path, text, 0600, error);
  Wipe(&text);
  return ok;
}

}  // namespace mqtt_accounts
