# Sourced by scripts/setup and scripts/test. Objects are cached across clones: CI builds a
# fresh clone in another folder on the same machine, so paths are hashed relative to the root.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros}
