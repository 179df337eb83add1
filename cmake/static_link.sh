#!/bin/sh
# Link launcher: links gRPC, protobuf, abseil, c-ares and RE2 from their static archives
# (where the system ships them) instead of their shared libraries, and the C++ runtime with
# them. CMake passes the whole link command. Shared libraries without an archive beside them
# stay shared, and so does OpenSSL (libzip loads it too: one copy in the process).
set -eu
compiler=$1
is_static() {
  case $1 in
    libgrpc++ | libgrpc | libgpr | libupb | libaddress_sorting | libcares | libre2 | libprotobuf | libabsl_*) return 0 ;;
  esac
  return 1
}
archives=
for arg do
  shift
  archive=
  case $arg in
    -l*)
      name=lib${arg#-l}
      is_static "$name" && archive=$("$compiler" -print-file-name="$name.a")
      ;;
    /*.so | /*.so.*)
      name=$(basename "$arg")
      name=${name%%.so*}
      is_static "$name" && archive=$(dirname "$arg")/$name.a
      ;;
  esac
  if [ -n "$archive" ] && [ -f "$archive" ]; then
    arg=$archive
    archives="$archives $archive"
  fi
  set -- "$@" "$arg"
done
# The archives once more as a group, whatever order CMake listed them in.
# shellcheck disable=SC2086
exec "$@" -Wl,--start-group $archives -Wl,--end-group -static-libstdc++ -static-libgcc
