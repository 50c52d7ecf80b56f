#!/usr/bin/env bash
# Runs the X-level tests of the page's place in the editor (kivara_window_tests) against a real X
# server: Xvfb and twm, as the window tests have them. The test program's own X error handler
# stands for the host's and records every error that reaches it.
# Usage: embedded-page-view.sh <kivara_window_tests> <artifacts dir> [gtest options]
set -euo pipefail

name=embedded-page-view
source "$(dirname "$0")/session.sh"
start_session "$1" "" "$2"
shift 2
"$tool" "$@"
