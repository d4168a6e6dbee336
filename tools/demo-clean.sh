#!/usr/bin/env bash
# Removes the print queues and the CUPS backend that tools/run.sh added for the demo.
set -uo pipefail
started=
if ! lpstat -r 2>/dev/null | grep -q "is running"; then
  mkdir -p /run/cups
  /usr/sbin/cupsd -f &
  started=$!
  for _ in $(seq 1 50); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.2; done
fi
for q in Mealbrook_Demo_Counter Mealbrook_Demo_Kitchen Mealbrook_Demo_Bar; do
  lpadmin -x "$q" 2>/dev/null && echo "removed print queue $q"
done
rm -f /usr/lib/cups/backend/vpstate && echo "removed the demo's CUPS backend vpstate"
if [ -n "$started" ]; then kill "$started"; wait "$started" 2>/dev/null; fi
exit 0
