#!/bin/sh
# Runs a test program in a network namespace of its own (see round_trip_rig.h): as root a plain one,
# else one owned by a user namespace where the system allows those. Exit 77 (ctest: skipped) when
# neither can be had here or there is no TUN device to use.
if [ ! -r /dev/net/tun ] || [ ! -w /dev/net/tun ]; then
	echo "no usable /dev/net/tun here: skipped"
	exit 77
fi
if unshare -n true 2>/dev/null; then
	exec unshare -n "$@"
fi
if unshare -r -n true 2>/dev/null; then
	exec unshare -r -n "$@"
fi
echo "no private network namespace can be had here (needs root or user namespaces): skipped"
exit 77
