#!/usr/bin/env bash
# Runs run-nunit.sh under the cloud_nat_topology program, which makes the network
# namespaces, the NAT and the STUN server for the duration of the run. When that
# network cannot be made (status 77) the run fails when CI=true and is reported
# as skipped, loudly, otherwise.
# Usage: run-nunit-nat.sh <cloud_nat_topology> <run-nunit.sh arguments...>
set -uo pipefail
readonly unavailable=77
topology=$1
shift
"$topology" bash "$(dirname "$0")/run-nunit.sh" "$@"
status=$?
if [ "$status" -ne "$unavailable" ]; then
  exit "$status"
fi
if [ "${CI:-}" = "true" ]; then
  echo "FAILED: the cloud NAT network could not be made (see above)"
  exit 1
fi
echo "SKIPPED LOUDLY: the cloud NAT network could not be made (see above)"
exit "$unavailable"
