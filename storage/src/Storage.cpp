/*
 * Gives storages a default destructor and a Flush that just reports success.
 */
#include "keepsake/Storage.h"

Storage::~Storage() = default;

bool Storage::Flush() { return true; }
