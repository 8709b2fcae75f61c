#!/bin/bash
# First process inside the simulated device (started by sim/device): starts the broker unless
# FWKIT_BROKER is 0, then becomes COMMAND.
set -u
if [ "${FWKIT_BROKER:-1}" = 1 ]; then
  # shellcheck source=sim/lib.sh
  source "$FWKIT_SRC/sim/lib.sh"
  sim_broker_setup || { echo "sim/device: cannot write the broker's accounts" >&2; exit 1; }
  sim_broker_start || exit 1
fi
# Ctrl-C and SIGQUIT act on COMMAND again (sim/device starts the sandbox with them ignored).
exec env --default-signal=INT,QUIT "$@"
