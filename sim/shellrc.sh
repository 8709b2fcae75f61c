# shellcheck shell=bash
# Start-up file of the interactive shell of the simulated device (sim/device without COMMAND).
[ -r /etc/bash.bashrc ] && source /etc/bash.bashrc
source "$FWKIT_SRC/sim/lib.sh"
PS1='device:\w\$ '
echo "Simulated device. Programs: Updater fwsend fwimage sysready keepsake mqtt-accounts" >&2
echo "State in /state; broker log in /state/broker/broker.log. 'exit' leaves the device." >&2
