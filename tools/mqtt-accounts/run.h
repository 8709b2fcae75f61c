// What mqtt-accounts does for a request: lists the modules, writes the client option files,
// the password file and the ACL file, in that order, and stops at the first failure.
#ifndef FWKIT_TOOLS_MQTT_ACCOUNTS_RUN_H_
#define FWKIT_TOOLS_MQTT_ACCOUNTS_RUN_H_

#include "request.h"

namespace mqtt_accounts {

// Does what `request` asks (its sender passwords are wiped afterwards). Failures are said on
// stderr. Returns the exit status: 0 done, 1 failure.
int Run(Request* request);

}  // namespace mqtt_accounts

#endif  // FWKIT_TOOLS_MQTT_ACCOUNTS_RUN_H_
