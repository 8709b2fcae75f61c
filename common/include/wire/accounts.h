#pragma once

// Local broker accounts: a module logs in as its client name followed by this suffix
// ("Updater" as "Updater_lcl"); the password is derived from the device's account key.
namespace wire {

inline constexpr char kLocalAccountSuffix[] = "_lcl";

}  // namespace wire
