#!/bin/sh
# Runs a Windows program of the build under wine: wine-run.sh PREFIX PROGRAM ARGS...
# The prefix is the build's own; its server is started and stopped by the test
# command. The time limit ends a program that wine leaves hanging.
prefix=$1
shift
WINEPREFIX=$prefix
# Quiet, but for what wine says of a crash (the exception and where), so that
# a program that dies under a test leaves a trace to read.
WINEDEBUG=-all,err+seh
# English system texts, whatever the machine's language.
LC_ALL=C
export WINEPREFIX WINEDEBUG LC_ALL
exec timeout --kill-after=10 600 wine "$@"
