#!/bin/sh
# Runs a Windows program of the build under wine: wine-run.sh PREFIX PROGRAM ARGS...
# The prefix is the build's own; its server is started and stopped by the test
# command. The time limit ends a program that wine leaves hanging.
prefix=$1
shift
WINEPREFIX=$prefix
WINEDEBUG=-all
# English system texts, whatever the machine's language.
LC_ALL=C
export WINEPREFIX WINEDEBUG LC_ALL
exec timeout --kill-after=10 600 wine "$@"
