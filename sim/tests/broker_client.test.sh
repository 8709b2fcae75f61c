#!/usr/bin/env bash
# The MQTT client library against the real broker of the simulated device: connect, subscribe,
# binary messages, refused and failed first connections, loss and reconnection.
set -euo pipefail

check=$FWKIT_BUILD/platform/mqtt/mqtt_client_check
[ -x "$check" ] || { echo "not built: $check" >&2; exit 1; }
exec "$FWKIT_SRC/sim/device" --build "$FWKIT_BUILD" -- bash -c '$FWKIT_RUN "$1"' check "$check"
