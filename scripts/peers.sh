#!/usr/bin/env bash
# Starts the private peers the tests talk to, under one new runtime folder, and stops them by
# process id. Sourced by the test command:
#   source scripts/peers.sh; peers_start; ...; peers_stop
# Peers: an X server (Xvfb), an audio server (PulseAudio with a null sink "speaker" and a pipe
# source "mic" fed through $XDG_RUNTIME_DIR/mic.fifo), a session bus with an unlocked
# gnome-keyring for the Secret Service.

PEER_PIDS=()

peers_start() {
  PEERS_DIR=$(mktemp -d /tmp/velmorin-peers.XXXXXX)
  chmod 700 "$PEERS_DIR"
  export XDG_RUNTIME_DIR="$PEERS_DIR/run" XDG_DATA_HOME="$PEERS_DIR/data"
  export XDG_CONFIG_HOME="$PEERS_DIR/config" XDG_STATE_HOME="$PEERS_DIR/state"
  export XDG_CACHE_HOME="$PEERS_DIR/cache"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"

  # X server: it picks a free display and writes its number to fd 3. -noreset: by default it
  # resets when its last client goes, and refuses the connections that come meanwhile.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$PEERS_DIR/display" \
    >"$PEERS_DIR/xvfb.log" 2>&1 &
  PEER_PIDS+=($!)
  for _ in $(seq 100); do [ -s "$PEERS_DIR/display" ] && break; sleep 0.1; done
  [ -s "$PEERS_DIR/display" ] || { echo "peers: Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$PEERS_DIR/display")"

  # Session bus and keyring.
  eval "$(dbus-launch --sh-syntax)"
  PEER_PIDS+=("$DBUS_SESSION_BUS_PID")
  export DBUS_SESSION_BUS_ADDRESS
  local keyring_out
  keyring_out=$(echo -n velmorin-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null) || true
  eval "$(echo "$keyring_out" | sed -n 's/^\(GNOME_KEYRING_[A-Z_]*\)=\(.*\)$/export \1=\2/p')"
  local kpid
  kpid=$(echo "$keyring_out" | sed -n 's/^GNOME_KEYRING_PID=//p')
  [ -n "$kpid" ] && PEER_PIDS+=("$kpid")

  # Audio server.
  # The pipe source makes the FIFO itself.
  export VELMORIN_TEST_MIC_FIFO="$XDG_RUNTIME_DIR/mic.fifo"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    -L module-native-protocol-unix \
    -L "module-null-sink sink_name=speaker" \
    -L "module-pipe-source source_name=mic file=$XDG_RUNTIME_DIR/mic.fifo format=s16le rate=48000 channels=2" \
    >"$PEERS_DIR/pulse.log" 2>&1 &
  PEER_PIDS+=($!)
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl info >/dev/null 2>&1 || { echo "peers: PulseAudio did not start" >&2; cat "$PEERS_DIR/pulse.log" >&2; return 1; }
  pactl set-default-source mic
  pactl set-default-sink speaker
  export HOME_FOR_TESTS="$PEERS_DIR/home"
  mkdir -p "$HOME_FOR_TESTS"
}

peers_stop() {
  local pid
  for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PEER_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  PEER_PIDS=()
  [ -n "${PEERS_DIR:-}" ] && rm -rf "$PEERS_DIR"
}
