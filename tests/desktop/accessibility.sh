#!/usr/bin/env bash
# Runs accessibility.py in a virtual X server (Xvfb) with a D-Bus session of its
# own, on which the AT-SPI bus is started on demand; both end with the check.
#   accessibility.sh <OstrelTest executable> <scale factor> <screenshot.png>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/xvfb-session.sh" --screen 1280x1024x24 \
    dbus-run-session -- /usr/bin/python3 "$here/accessibility.py" "$@"
