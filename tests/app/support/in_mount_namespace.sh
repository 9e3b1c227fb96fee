#!/bin/sh
# Runs a test binary in a mount namespace of its own, so its cases may mount small file
# systems without touching the machine's; where none can be had (not root), it runs as is
# and those cases skip.
if unshare --mount true 2>/dev/null; then
  exec unshare --mount --propagation private "$@"
fi
exec "$@"
