#!/usr/bin/env bash
# Removes the print queues that tools/run.sh added for the demo.
set -uo pipefail
for q in Mealbrook_Demo_Counter Mealbrook_Demo_Kitchen Mealbrook_Demo_Bar; do
  lpadmin -x "$q" 2>/dev/null && echo "removed print queue $q"
done
exit 0
