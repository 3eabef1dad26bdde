#!/bin/sh
# The end-to-end tests run the real binaries in private mount and network
# namespaces: that takes root, and / must be a mount point (in a plain
# chroot, unshare --mount fails with "cannot change root filesystem
# propagation").  Checked once, so that a machine without them gets this
# one line instead of a failure from every such test.
if why=$(unshare --mount --net true 2>&1); then
  exit 0
fi
echo "the end-to-end tests need root and / to be a mount point" \
     "(unshare --mount --net: ${why:-failed})" >&2
exit 1
