#pragma once

// Seams for tests only. Production code never calls these; set them while no other thread
// reads the command line.
namespace device {

// Makes ReadCmdlineValue read `path` instead of /proc/cmdline; null restores /proc/cmdline.
// The text is not copied: it must outlive its use.
void SetCmdlinePath(const char* path);

}  // namespace device
