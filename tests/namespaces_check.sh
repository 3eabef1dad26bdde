#!/bin/sh
# The end-to-end tests run the real binaries in private mount and network
# namespaces, with the loopback brought up in the new network namespace:
# that takes root, / must be a mount point (in a plain chroot, unshare
# --mount fails with "cannot change root filesystem propagation"), and the
# container, if any, must let a namespace's loopback be brought up (under
# systemd-nspawn, "RTNETLINK answers: Operation not permitted").  Tried
# once as the tests do it, so that a machine without it gets this one line
# instead of a failure from every such test.
if why=$(unshare --mount --net sh -c 'ip link set lo up' 2>&1); then
  exit 0
fi
echo "the end-to-end tests need root, / a mount point and a loopback they can" \
     "bring up in a private network namespace" \
     "(unshare --mount --net, ip link set lo up: $(echo "${why:-failed}" | tr '\n' ' '))" >&2
exit 1
