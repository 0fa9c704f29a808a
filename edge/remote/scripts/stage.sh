set -eu; umask 077; mkdir -p "$HOME/.local/share/halvora-edge/.staging-__STAGING_ID__"
