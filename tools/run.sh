#!/usr/bin/env bash
# Installs what is needed, builds the agent and starts it on a demo restaurant: a demo backend and
# three virtual receipt printers on loopback, reached through CUPS queues, with a home folder of its
# own (your own settings file is never touched). Receipts and tickets are drawn as PNG files.
# With a display the window opens already listening; without one the agent runs headless.
# Ctrl-C stops everything; tools/demo-clean.sh removes the demo's print queues and their backend.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh --program
BUILD_DIR=${BUILD_DIR:-build-demo}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMEALBROOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target mealbrook-printer-agent demo_backend virtual_printer vpstate

DEMO_DIR=${DEMO_DIR:-$(realpath -m "$BUILD_DIR")/demo}
BACKEND_PORT=${BACKEND_PORT:-15432}  # below 32768: never a port the system hands to a connection going out
PRINTER_PORT=${PRINTER_PORT:-19100}  # this one and the next two

# A port already taken would leave the agent retrying a dead address for ever: say which and stop.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$BACKEND_PORT:BACKEND_PORT" "$PRINTER_PORT:PRINTER_PORT" "$((PRINTER_PORT + 1)):PRINTER_PORT" \
         "$((PRINTER_PORT + 2)):PRINTER_PORT"; do
  if port_taken "${p%%:*}"; then
    echo "demo: port ${p%%:*} is already taken on this computer; choose another with ${p##*:}=… (for example ${p##*:}=$(( ${p%%:*} + 10 )) bash tools/run.sh)" >&2
    exit 1
  fi
done
mkdir -p "$DEMO_DIR/home" "$DEMO_DIR/paper"
rm -f "$DEMO_DIR"/paper/*.png "$DEMO_DIR"/paper/*.txt
# The demo backend numbers its orders from D1001 again at each run: the journal of the last run would
# take them for bills sent again and mark every printout REPRINT. Each run starts with a new one.
rm -rf "$DEMO_DIR"/home/.mealbrook_printer.db "$DEMO_DIR"/home/.mealbrook_printer.db-* \
  "$DEMO_DIR"/home/.mealbrook_printer.db.lock "$DEMO_DIR"/home/.mealbrook_printer_logos
pids=()

agent_pid=
cleanup() {
  trap - EXIT INT TERM
  # The agent first, so it ends its poll and writes its closing line.
  if [ -n "$agent_pid" ]; then kill -TERM "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  if [ -f "$DEMO_DIR/started-cupsd" ]; then
    pids+=("$(cat "$DEMO_DIR/started-cupsd")")
    rm -f "$DEMO_DIR/started-cupsd"
  fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  echo "demo: stopped. Printouts stay in $DEMO_DIR/paper; 'bash tools/demo-clean.sh' removes the demo print queues and their backend."
}
trap cleanup EXIT INT TERM

# The backend, the printers and a scheduler started here run in sessions of their own: Ctrl-C reaches
# the agent alone, which finishes the order in hand, and they are stopped after it.
setsid "$BUILD_DIR"/demo_backend "$BACKEND_PORT" --every "${BILL_EVERY:-8}" --logo assets/mealbrook_mark.png &
pids+=($!)
names=(Mealbrook_Demo_Counter Mealbrook_Demo_Kitchen Mealbrook_Demo_Bar)
for i in 0 1 2; do
  setsid "$BUILD_DIR"/tools/virtual_printer/virtual_printer "${names[$i]}" $((PRINTER_PORT + i)) "$DEMO_DIR/paper" &
  pids+=($!)
done
# Each must be listening before the agent starts; one that ended at once is said, not waited for.
for port in "$BACKEND_PORT" "$PRINTER_PORT" $((PRINTER_PORT + 1)) $((PRINTER_PORT + 2)); do
  for _ in $(seq 1 50); do port_taken "$port" && break; sleep 0.1; done
  if ! port_taken "$port"; then
    echo "demo: nothing listens on port $port after 5 s; see the messages above" >&2
    exit 1
  fi
done

# CUPS: use the running scheduler, or start one for the demo (a container has none running).
if ! lpstat -r 2>/dev/null | grep -q "is running"; then
  mkdir -p /run/cups
  setsid /usr/sbin/cupsd -f &
  echo $! >"$DEMO_DIR/started-cupsd"
  for _ in $(seq 1 50); do lpstat -r 2>/dev/null | grep -q "is running" && break; sleep 0.2; done
fi
# The queues reach their printers through the demo's own backend, which asks each printer how it is and
# tells CUPS (paper out stops the queue), as a real printer's backend does.
install -m 0755 "$BUILD_DIR"/tools/virtual_printer/vpstate /usr/lib/cups/backend/vpstate
for i in 0 1 2; do
  lpadmin -p "${names[$i]}" -v "vpstate://127.0.0.1:$((PRINTER_PORT + i))" -E
done

# The demo's own settings: the demo backend, the counter prints receipts, Kitchen and Grill go to the
# kitchen printer, Bar to the bar printer.
cat >"$DEMO_DIR/home/.mealbrook_printer.json" <<JSON
{
  "supabase_url": "http://127.0.0.1:$BACKEND_PORT",
  "supabase_anon_key": "demo-anon-key",
  "storefront_id": "SF1",
  "paper_width": "80mm",
  "poll_seconds": 2,
  "open_cash_drawer": true,
  "default_printer": "cups:Mealbrook_Demo_Counter",
  "category_printer_map": {
    "M1": "cups:Mealbrook_Demo_Kitchen",
    "M2": "cups:Mealbrook_Demo_Bar",
    "M3": "cups:Mealbrook_Demo_Kitchen"
  },
  "manual_kind": "Network",
  "usb_vendor_id": "0x0483",
  "usb_product_id": "0x5743",
  "network_host": "127.0.0.1",
  "network_port": $PRINTER_PORT,
  "serial_port": "/dev/ttyUSB0",
  "serial_baudrate": 9600
}
JSON

echo "demo: receipts and kitchen tickets are drawn into $DEMO_DIR/paper (a .png and a .txt per job)"
agent="$BUILD_DIR/src/mealbrook-printer-agent"
mode=--listen
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  mode=--headless
  echo "demo: no display, so the agent runs headless; Ctrl-C stops it"
fi
# In the background, so a signal reaches the clean-up at once; the agent's own exit ends the demo too.
HOME="$DEMO_DIR/home" "$agent" "$mode" &
agent_pid=$!
wait "$agent_pid" || true
agent_pid=
