#!/bin/sh
# Runs the core's link without the shared objects that its libraries name:
# the core is linked whole from archives (static PIE), and the archives of
# those libraries are already on the line. A reference that only a dropped
# shared object could answer fails the link, so nothing is lost silently.
#   static_link.sh <link command...>
for arg do
  shift
  case "$arg" in
    *.so | *.so.[0-9]*) ;;
    *) set -- "$@" "$arg" ;;
  esac
done
exec "$@"
