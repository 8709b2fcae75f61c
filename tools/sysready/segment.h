#pragma once

#include <cstddef>
#include <string>

// The readiness segment that the Updater waits for, in shared memory: writing it, removing it
// and reading it as the Updater does. Failures are said on stderr with the reason.
namespace sysready {

// Makes the segment `size` bytes holding `text` and zero bytes (cut at `size`). Returns the
// exit status: 0 done, 1 failure.
int Write(const std::string& text, size_t size);

// Removes the segment; one that does not exist is not an error. Returns 0 or 1.
int Clear();

// The Updater's test: 0 when the segment holds exactly the marker, 1 otherwise.
int Check();

}  // namespace sysready
